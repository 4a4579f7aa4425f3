#include "service_notices.hpp"

namespace platform {

// A Windows program is started at logon by the Task Scheduler, which
// listens for nothing of the kind.
ServiceNotices::ServiceNotices() = default;
ServiceNotices::~ServiceNotices() = default;
bool ServiceNotices::send(std::string_view) { return false; }

}  // namespace platform
