// Serial resource names on Windows: ASRLn::INSTR is COMn, as VISA names them there.
#include "visa/builtin/names.h"
#include "visa/visa.h"

#include <gtest/gtest.h>

namespace {

using visa::builtin::parse_serial_name;

TEST(WindowsSerialName, NamesAComPortByItsNumber) {
    EXPECT_EQ(parse_serial_name("ASRL3::INSTR"), "COM3");
    // Letter case is ignored on input, and the result is in capitals.
    EXPECT_EQ(parse_serial_name("asrl12::instr"), "COM12");
    EXPECT_EQ(parse_serial_name("ASRL256::INSTR"), "COM256");
    // Each name breaks a rule: the number must be there, from 1 to 256 and without a leading zero,
    // and nothing but ::INSTR may follow it.
    for (const char* name : {"ASRL::INSTR", "ASRL0::INSTR", "ASRL03::INSTR", "ASRL257::INSTR", "ASRL3",
                             "ASRL/dev/ttyS0::INSTR", "ASRLCOM3::INSTR", "ASRL3::SOCKET"}) {
        try {
            parse_serial_name(name);
            ADD_FAILURE() << name << " was taken";
        } catch (const visa::Error& error) {
            EXPECT_EQ(error.code(), visa::status::VI_ERROR_INV_RSRC_NAME) << name;
        }
    }
}

}  // namespace
