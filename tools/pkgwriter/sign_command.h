// Signing through a program of the user's: a key that never leaves its
// token (a PKCS#11 module, a signing service) signs through a command such
// as `openssl pkeyutl -engine pkcs11 ...`. The command is run once per
// signature; what it returns is checked against the public key before it
// is used.
#pragma once

#include <string>
#include <vector>

#include "tools/pkgwriter/pkgwriter.h"

namespace pkgwriter {

// What the command is given to sign.
enum class SignInput {
  // The digest of the data alone (32 bytes for SHA-256), with no DigestInfo
  // around it: the signer adds the padding (PKCS#1 v1.5 with its DigestInfo,
  // or PSS), as `openssl pkeyutl -sign -pkeyopt digest:sha256` does.
  kDigest,
  // The data itself, for signers that hash on their own
  // (`openssl dgst -sha256 -sign`).
  kData,
};

struct SignCommand {
  // Program and arguments, run without a shell (the program is looked up on
  // PATH). Arguments may hold these placeholders:
  //   {in}      a temporary file holding the bytes to sign (otherwise they
  //             are written to the command's standard input)
  //   {out}     a temporary file the command writes the signature to
  //             (otherwise the signature is its standard output)
  //   {digest}  sha1, sha256 or sha512
  std::vector<std::string> argv;
  SignInput input = SignInput::kDigest;
  int timeout_seconds = 60;
};

// Thrown when the command cannot be run, fails, times out, or returns a
// signature of the wrong size or one that does not verify. The message says
// which, followed by the command's standard error.
class SignCommandError : public std::runtime_error {
 public:
  explicit SignCommandError(const std::string& message) : std::runtime_error(message) {}
};

// What a command did: ended by the deadline (and then killed with its
// process group), its wait status, standard output and (the start of)
// standard error.
struct CommandOutcome {
  bool timed_out = false;
  int wait_status = 0;
  Bytes out;
  std::string err;
};
// Runs argv (PATH lookup, no shell) in a process group of its own with input
// on its standard input, for at most timeout_seconds. Throws
// SignCommandError when it cannot be started.
CommandOutcome RunCommand(const std::vector<std::string>& argv, const Bytes& input,
                          int timeout_seconds);

// Runs the command for one signature over data and returns the signature,
// checked to be as long as the modulus and to verify under public_key.
Bytes SignWithCommand(const SignCommand& command, EVP_PKEY* public_key, const Bytes& data,
                      const SignOptions& options);

}  // namespace pkgwriter
