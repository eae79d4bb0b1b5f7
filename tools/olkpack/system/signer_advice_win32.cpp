// Win32 side of signer_advice.h.
#include "system/signer_advice.h"

namespace host {

std::string HowToGetSigner(const std::string& program) {
  // Each clause offers the other signer as a way out, with the --signer value that picks it; any
  // name other than signtool gets the osslsigncode clause.
  if (program == "signtool")
    return "install the Windows SDK's signing tools and name signtool.exe with --signer PATH, "
           "or sign with a Windows build of osslsigncode (--signer osslsigncode)";
  return "put a Windows build of osslsigncode on PATH or name it with --signer PATH, "
         "or sign with signtool of the Windows SDK (--signer signtool)";
}

}  // namespace host
