// The FLTK headers the program uses. They are included as system headers because they do
// not build cleanly under the warnings we hold our own code to (-Wshadow, -Wconversion).
#pragma once
#pragma GCC system_header

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>
#include <FL/x.H>
