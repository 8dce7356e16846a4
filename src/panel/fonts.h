#pragma once

// The form names Windows fonts. Where they are missing, the Chinese texts take a CJK family of
// about their width, so the fixed geometry still holds them.
void substitute_missing_windows_fonts();

// Before the application object exists. The form's point sizes and pixel geometry were made for
// 96 dots per inch; on a screen of another density the window is scaled as a whole (by 100/96 on
// a 100 dpi screen, say), so that texts keep the room the form gives them.
void scale_fonts_with_the_window();
