// Tests only: the library's whole process-wide state back to its start-up values, so an
// in-process run of a command starts as a fresh process would. Every command's test reset
// calls this one, and every class that keeps state of its own is listed here once.
#pragma once

namespace kelvo {

void resetAllForTest();

}  // namespace kelvo
