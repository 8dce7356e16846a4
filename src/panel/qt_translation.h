#pragma once

// Qt's own texts in Simplified Chinese (the standard buttons of the message boxes: 确定, 关闭, 是,
// 否), from the system's Qt translations where they are installed; English otherwise. The form's
// own texts are not touched: no translation has their context.
void install_qt_translation();
