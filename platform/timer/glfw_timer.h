/* The three GLFW timer calls the bridge uses, with GLFW's meaning:
 *   glfwInit     puts the timer's origin at this moment; nonzero on success
 *   glfwGetTime  seconds since the origin (0 before glfwInit)
 *   glfwSetTime  moves the origin so that the timer reads `time` at once
 * steady_timer.cpp provides them over the system's monotonic clock; a build
 * may take them from the system's GLFW instead. */
#ifndef TRACKOSC_GLFW_TIMER_H
#define TRACKOSC_GLFW_TIMER_H

#ifdef __cplusplus
extern "C" {
#endif

int glfwInit(void);
double glfwGetTime(void);
void glfwSetTime(double time);

#ifdef __cplusplus
}
#endif

#endif
