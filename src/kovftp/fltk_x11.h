// The FLTK headers of the progress window, including FLTK's X11 part, which lets the window
// try the display before FLTK would end the program for want of one. Included as system
// headers, like app/fltk.h, because they do not build under our warnings.
#pragma once
#pragma GCC system_header

#include "toolkit/fltk.h"

#include <FL/x.H>
