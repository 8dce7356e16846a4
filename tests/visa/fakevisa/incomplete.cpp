// A library that has only part of the VISA functions, for the backend's missing-symbol path.

#include "visa/fakevisa/export.h"
#include "visa/visa_c.h"

FAKEVISA_EXPORT visa::c::ViStatus viOpenDefaultRM(visa::c::ViSession* rm) {
    *rm = 1;
    return 0;
}
