// What a system error number means, in the words the fatal line uses.
#pragma once

#include <string>

// The C library's English text for err, first letter in lower case unless
// the word is an acronym ("RFS specific error"). The same on every C library
// and in every locale; numbers without a text give "errno N".
std::string errorText(int err);
