// Authenticode signing of finished programs, by osslsigncode (Debian's,
// or a Windows build of it) or by signtool of the Windows SDK.
//
// A signed installer must still find its archive: the reader looks for the
// trailer before the certificate table that signing appends, and every
// signature made here is read back to check that it does.
#pragma once

#include <stdint.h>

#include <string>

struct SigningKey {
  std::string certificate;   // a PKCS#12 file (.pfx) with the key and its chain
  std::string passwordFile;  // its password on the first line; empty: none
  std::string timestampUrl;  // an RFC 3161 time-stamp server; empty: none
  // osslsigncode or signtool, by name (found on the search path) or by path.
  std::string signer = "osslsigncode";
  // The signing time a signature without a time stamp claims, in seconds
  // since 1970 (signing_time.h); -1: the clock's. osslsigncode only:
  // signtool takes no such time.
  int64_t time = -1;
};

/*! CheckSigningKey() :
 *  Checks what can be checked without the signer: the files can be read,
 *  the signer is one olkpack knows and the URL is an http or https one.
 *  @return : true, or false with `file` and `cause` naming the problem. */
bool CheckSigningKey(const SigningKey& key, std::string& file, std::string& cause);

/*! TrySigning() :
 *  Signs a copy of `program` in `scratchFolder` and throws it away: the
 *  signer is there, the PKCS#12 file opens with the password, the server
 *  stamps. For a command that would otherwise find out after long work.
 *  @return : true, or false with `cause` set to one line. */
bool TrySigning(const SigningKey& key, const std::string& program, const std::string& scratchFolder,
                std::string& cause);

/*! SignProgram() :
 *  Signs `input` with `key` into `target`, which appears whole or not at
 *  all (replacing what was there; `input` and `target` may be the same
 *  file). When `input` carries an archive, the signed file must read back
 *  with the same directory.
 *  @return : true, or false with `cause` set to one line. */
bool SignProgram(const SigningKey& key, const std::string& input, const std::string& target,
                 std::string& cause);
