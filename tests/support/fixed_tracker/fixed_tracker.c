/* A tracker library that is not ours in the way a vendor's is not: plain C,
 * its own record type of 256 bytes, the three SDK functions with C linkage
 * and the cdecl convention, nothing else exported. Every fetch writes the
 * same recognisable values, different per controller, into the whole
 * record; the swap tests put it where the README says the vendor's library
 * goes and check that exactly these values reach the network.
 *
 * Controller c (0 or 1):
 *   float field k, in record order (position 0-2, matrix 3-11, quaternion
 *   12-15), has the bits 0x41000000 | c << 8 | k, except the quaternion's
 *   w (k = 15): a signalling NaN 0x7FA00001 for c = 0, a negative quiet NaN
 *   with payload 0xFFC00002 for c = 1
 *   joystick x, y, trigger: 0x11 + c, 0x22 + c, 0x33 + c
 *   buttons: 0x060 for c = 0 (buttons 1 and 2), 0x1F9 for c = 1
 *   every other byte: 0xEE */
#include <stdint.h>
#include <string.h>

#ifdef _WIN32
#define FIXED_API __declspec(dllexport)
#define FIXED_CALL __cdecl
#else
#define FIXED_API __attribute__((visibility("default")))
#define FIXED_CALL
#endif

enum { RECORD_BYTES = 256 };

typedef struct vendorRecord {
    unsigned char bytes[RECORD_BYTES];
} vendorRecord;

static int g_started;

static void putWord(unsigned char* at, uint32_t host) { memcpy(at, &host, 4); }

FIXED_API int FIXED_CALL sixenseInit(void) {
    g_started = 1;
    return 0;
}

FIXED_API int FIXED_CALL sixenseSetActiveBase(int base) { return base == 0 ? 0 : -1; }

FIXED_API int FIXED_CALL sixenseGetNewestData(int which, vendorRecord* data) {
    static const unsigned offsets[16] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 60, 64, 68, 72};
    unsigned char* r;
    unsigned k;
    if (!g_started || data == 0 || which < 0 || which > 1) return -1;
    r = data->bytes;
    memset(r, 0xEE, RECORD_BYTES);
    for (k = 0; k < 16; ++k) putWord(r + offsets[k], 0x41000000u | (uint32_t)which << 8 | k);
    putWord(r + 72, which == 0 ? 0x7FA00001u : 0xFFC00002u);
    r[48] = (unsigned char)(0x11 + which);
    r[49] = (unsigned char)(0x22 + which);
    r[50] = (unsigned char)(0x33 + which);
    putWord(r + 52, which == 0 ? 0x060u : 0x1F9u);
    return 0;
}
