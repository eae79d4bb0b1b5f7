// POSIX side of signer_advice.h.
#include "system/signer_advice.h"

namespace host {

std::string HowToGetSigner(const std::string& program) {
  // signtool has no POSIX build, so its clause points to osslsigncode instead; any other program
  // name gets the osslsigncode install clause.
  if (program == "signtool")
    return "signtool is a Windows SDK program; here sign with osslsigncode (Debian's package osslsigncode)";
  return "install Debian's package osslsigncode, or name the signer with --signer PATH";
}

}  // namespace host
