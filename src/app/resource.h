// Resource numbers shared by the resource script and the code that loads them.
#pragma once

// The programs' icon (src/app/qlstep1.ico).
#define QL_IDI_APP 1
