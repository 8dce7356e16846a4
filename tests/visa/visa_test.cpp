/*
 * Checks how a status code becomes text: status_name gives the symbolic name, or the decimal value
 * for a code without one, and Error builds its message on the same rule.
 */
#include "visa/visa.h"

#include <gtest/gtest.h>

namespace {

using namespace visa;

TEST(StatusName, StandardNamesAndDecimalOtherwise) {
    const std::pair<Status, std::string> cases[] = {
        {status::VI_SUCCESS, "VI_SUCCESS"},
        {status::VI_SUCCESS_TERM_CHAR, "VI_SUCCESS_TERM_CHAR"},
        {status::VI_ERROR_TMO, "VI_ERROR_TMO"},
        {status::VI_ERROR_NSUP_ATTR, "VI_ERROR_NSUP_ATTR"},
        {status::VI_ERROR_LIBRARY_NFOUND, "VI_ERROR_LIBRARY_NFOUND"},
        {-1073807000, "-1073807000"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(status_name(code), name);
}

TEST(Error, NamesStatusValueAndDescription) {
    const Error known(status::VI_ERROR_RSRC_NFOUND, "resource not present");
    EXPECT_STREQ(known.what(), "VI_ERROR_RSRC_NFOUND (-1073807343): resource not present");
    EXPECT_EQ(known.code(), status::VI_ERROR_RSRC_NFOUND);
    // Without a name the number stands alone and is not repeated in brackets.
    EXPECT_STREQ(Error(-1073807000, "odd").what(), "-1073807000: odd");
}

}  // namespace
