#pragma once

// The form names Windows fonts. Where they are missing, the Chinese texts take a CJK family of
// about their width, so the fixed geometry still holds them.
void substitute_missing_windows_fonts();
