#pragma once
// What the Windows service adds to stop_request.h: its control handler asks for the stop that
// wait() returns on. The console's events are not taken over there: a service hears of every
// user's logoff through them.

namespace stop_request {

void request();

}  // namespace stop_request
