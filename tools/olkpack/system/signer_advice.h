// What to tell a user whose machine has no signer: how one is installed
// differs between Debian and Windows. A POSIX side (signer_advice_posix.cpp)
// and a Win32 side (signer_advice_win32.cpp).
#pragma once

#include <string>

namespace host {

/*! HowToGetSigner() :
 *  One clause for the error line when the signer `program` (osslsigncode or
 *  signtool) cannot be found. */
std::string HowToGetSigner(const std::string& program);

}  // namespace host
