// The wizard window's layout, shared by its FLTK and Win32 implementations: sizes and
// positions in twips (15 to a pixel), controls in tab order.
#pragma once

#include <cstddef>
#include <iterator>

#include "run/window.h"

namespace ql::layout {

inline constexpr int kTwipsPerPixel = 15;
constexpr int Px(int twips) {
  return twips / kTwipsPerPixel;
}

inline constexpr int kClientWidth = 6825;
inline constexpr int kClientHeight = 4800;
inline constexpr int kFrameLeft = 120;
inline constexpr int kFrameTop = 120;
inline constexpr int kFrameWidth = 6495;
inline constexpr int kFrameHeight = 4575;

enum class Kind {
  kStaticLabel,  // fixed text of the form; '&' marks an access key
  kDataLabel,    // one line of data; shown literally
  kWrapLabel,    // data over several lines; shown literally
  kTextBox,
  kReadOnlyTextBox,
  kButton,  // '&' in the caption marks the access key
};

struct ControlLayout {
  Control control;
  Kind kind;
  const char* text;
  // Twips, relative to the frame.
  int left;
  int top;
  int width;
  int height;
};

// In tab index order: both toolkits move the focus in the order the controls are made.
inline constexpr ControlLayout kLayout[] = {
    {Control::kLabel2, Kind::kStaticLabel, "Client ID", 615, 240, 600, 195},
    {Control::kTxtClientID, Kind::kTextBox, "", 1320, 240, 1215, 285},
    {Control::kLblCustomer, Kind::kDataLabel, "", 1320, 720, 4935, 255},
    {Control::kLblAddress, Kind::kDataLabel, "", 1320, 1080, 4935, 255},
    {Control::kLblCity, Kind::kDataLabel, "", 1320, 1440, 4935, 255},
    {Control::kLblStateZip, Kind::kDataLabel, "", 1320, 1800, 4935, 255},
    {Control::kLblPhone, Kind::kDataLabel, "", 1320, 2160, 4935, 255},
    {Control::kCmdSubmit, Kind::kButton, "&Submit", 3840, 3480, 975, 495},
    {Control::kCmdCancel, Kind::kButton, "&Cancel", 5040, 3480, 1095, 495},
    {Control::kTxtStatus, Kind::kReadOnlyTextBox, "", 1080, 3000, 5055, 375},
    {Control::kLblStatus, Kind::kStaticLabel, "Status", 480, 3120, 450, 195},
    // Five lines of the default font need a little more than the 975 twips a dialog font
    // takes; the label reaches down to the frame's edge instead.
    {Control::kLblMessage, Kind::kWrapLabel, "", 120, 3480, 3495, 1065},
};
inline constexpr std::size_t kControlCount = std::size(kLayout);

// The widest texts the status box shows; the window's font must let them fit.
inline constexpr const char* kWidestStatusTexts[] = {
    "Click 'Ok' if the above information is correct, otherwise 'Cancel'",
    "Problems occurred during step 1 - see QLSTEP1.LOG for details",
};

}  // namespace ql::layout
