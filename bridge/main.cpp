// trackosc: sends the newest sample of both motion controllers as one OSC
// bundle to localhost:7022, 250 times a second. It takes no arguments, prints
// nothing and runs until it is ended from outside.
#include "cycle.hpp"
#include "glfw_timer.h"
#include "sixense.h"
#include "udp_socket.hpp"

int main() {
    sixenseInit();
    sixenseSetActiveBase(trackosc::kTrackerBase);
    oscpkt::UdpSocket link;
    link.connectTo(trackosc::kListenerHost, trackosc::kListenerPort, trackosc::kListenerFamily);
    glfwInit();
    for (;;) {
        trackosc::waitForCycle();
        trackosc::runCycle(link);
        trackosc::setBackTimer();
    }
}
