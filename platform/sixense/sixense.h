/* Tracker SDK interface as the bridge uses it, served on machines without the
 * vendor's SDK by the simulated base in simulated_base.cpp (built as the
 * shared library "sixense", so the bridge loads it the way it would load the
 * vendor's).
 *
 * Conventions of the sample record:
 *   pos        millimetres, in the base's frame
 *   rot_mat    rot_mat[i][j] is row i, column j of the rotation R that takes
 *              controller coordinates to base coordinates (v_base = R v_ctrl)
 *   rot_quat   the same rotation as a unit quaternion, x, y, z, w
 *   joystick_x, joystick_y, trigger   0..255
 *   buttons    one bit per button, SIXENSE_BUTTON_*
 */
#ifndef SIXENSE_H
#define SIXENSE_H

/* C linkage and the cdecl convention, as the vendor's library has them: on
 * 32-bit Windows the functions are exported and imported by their plain
 * names. Callers declare them without dllimport, so the bridge links the
 * same against the DLL's import library or against a scripted stand-in. */
#ifdef _WIN32
#ifdef SIXENSE_BUILDING
#define SIXENSE_API __declspec(dllexport)
#else
#define SIXENSE_API
#endif
#define SIXENSE_CALL __cdecl
#else
#define SIXENSE_API __attribute__((visibility("default")))
#define SIXENSE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SIXENSE_SUCCESS = 0,
    SIXENSE_FAILURE = -1
};

enum {
    SIXENSE_BUTTON_START = 0x01,
    SIXENSE_BUTTON_3 = 0x08,
    SIXENSE_BUTTON_4 = 0x10,
    SIXENSE_BUTTON_1 = 0x20,
    SIXENSE_BUTTON_2 = 0x40,
    SIXENSE_BUTTON_BUMPER = 0x80,
    SIXENSE_BUTTON_JOYSTICK = 0x100
};

typedef struct sixenseSample {
    float pos[3];
    float rot_mat[3][3];
    unsigned char joystick_x;
    unsigned char joystick_y;
    unsigned char trigger;
    unsigned char reserved0;
    unsigned int buttons;
    unsigned char reserved1[4];
    float rot_quat[4];
    /* Not read by the bridge. */
    unsigned short sequence_number;
    unsigned char enabled;
    unsigned char which_hand; /* 1 left, 2 right, 0 unknown */
    unsigned char reserved2[12];
} sixenseSample;

/* Starts the SDK; the simulated base's clock starts here. */
SIXENSE_API int SIXENSE_CALL sixenseInit(void);
/* Selects the base whose controllers are read; only base 0 exists. */
SIXENSE_API int SIXENSE_CALL sixenseSetActiveBase(int base);
/* Writes the newest sample of controller `which` (0 or 1) of the active base
 * into `data`. On failure `data` is left untouched. */
SIXENSE_API int SIXENSE_CALL sixenseGetNewestData(int which, sixenseSample* data);

#ifdef __cplusplus
}
#endif

#endif
