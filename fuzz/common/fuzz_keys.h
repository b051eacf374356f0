// TEST KEYS ONLY. Throwaway RSA key pairs made once for the fuzzers, one per
// digest and signature encoding that a platform key can select: 512-bit
// moduli for SHA-1 and SHA-256, 768-bit ones for SHA-512 (the shortest that
// its encodings fit), short so that the fuzzers spend their time on the
// parsers rather than on modular arithmetic. The seed generator signs seed
// packages with them and the fuzzers' platforms hold their public halves (in
// the key directory under the GUIDs below, and in the entry key sets), so
// that a saved input verifies in any later run. They protect nothing and
// must never be trusted by a real platform.
#pragma once

#include <cstddef>

#include "tools/pkgwriter/pkgwriter.h"

struct FuzzKey {
  const char* pem;
  pkgwriter::SignOptions options;  // digest and encoding (PSS salt of 20 bytes)
  pkgwriter::Guid guid;            // the key GUID in the key directory
};

inline constexpr size_t kFuzzKeyCount = 6;
inline const FuzzKey kFuzzKeys[kFuzzKeyCount] = {
    {R"(
-----BEGIN RSA PRIVATE KEY-----
MIIBPQIBAAJBANwVRjh39qzZ8SEf/x1K6rcaFI1xNvQ9I330xGNVNNARvZ5xZ7o+
DF+iL8M+NZIaTKW1wHIgG7Q06mtsJOQgDl8CAwEAAQJBALo8fnmWenV2z+e6DcYZ
+VkMhsvSPDCd9ATINc/g8JoId1fEBlalR+rFg2NWJkGN6OirOkvkWh1L9uDJbdfl
XxECIQDzLixy3ImeIZLGFyUy2dCDSl3Ox9YJlLKnjAxzfUjPJQIhAOevZJXo3klx
TTZkg2UxJ9QN5NUTvJZNYiHfh4IzVoIzAiEAp61t3qFsjsmtj8ND1gVUfkLX3g3y
6tZKPbcWmseHXbUCIQDY9gq/x77CD/Q6h430aT/e+NPeJgloxzaqeeUwLFtKuQIh
AI9YBhRLcu14HqD1+WM43n2/sKhnFcxdMOsMNefA0JqJ
-----END RSA PRIVATE KEY-----
)",
     {pkgwriter::Digest::kSha256, pkgwriter::Padding::kPkcs1v15, -1},
     pkgwriter::Guid::Parse("5F0C1C2E-8A39-4C4B-9D55-3E7A3C2B1A00")},
    {R"(
-----BEGIN RSA PRIVATE KEY-----
MIIBOgIBAAJBALjW4Rptfb0wWp55tjF/xMePWVFNgB9gb9qJW8MB3mwaWD71juca
0WLFj+Cee7dRjCoypAcWw24Kfrwu0utTpwUCAwEAAQJAeKrPCZGxJHEMt6h9aJMg
w6axiIIvwkwSuXgyj3wI2Ei+g18LDYShjXckjW36jr0em6d+0vFCU+4ekvxCoIUZ
gQIhAN1UavCpmPyCyodTG1iIlLdm+0AeCyasDOpd+XYDZ0RjAiEA1csnikB6FRoK
b1i/BVUVBT+jOQ22R4Vi8yQIC72Pv3cCIQCLjTCocab+f9EHJkV1uxhZ01rUAJ1z
UsQJ+hrSaC7ylQIgJnAzOLkk+fxHmgNjvMqyT9JEP3LGrg8+XibBR5MacDsCIFEn
JJmh1TF2ipmPG5SxS+FrMUNmvebQ0IJ7+1rvIWfU
-----END RSA PRIVATE KEY-----
)",
     {pkgwriter::Digest::kSha1, pkgwriter::Padding::kPkcs1v15, -1},
     pkgwriter::Guid::Parse("5F0C1C2E-8A39-4C4B-9D55-3E7A3C2B1A01")},
    {R"(
-----BEGIN RSA PRIVATE KEY-----
MIIBygIBAAJhAK5anQh3LZF7zF4WE23uV/InJ5YqKN7s6CMwpPJKPUQzRDi99FAx
0bD0Xj+w4SA+woNGo06n8OckrWTtQikbxzLaIWQxz9DpAjJl/kKs/VR5cQJPYEJr
wPWsO2QdY8smLwIDAQABAmAi1cvmMxmRpbBxY+vB3QsJQLVyFT5RO/gtf7yVBCw1
giCxTZKQq0OAHXLvOsHgFWmnDAi0HNY1p3OuzG2cgpGpwwnaTade8dRVVP5TmMUL
u86SPHz5PnojsXL5jhgYj8ECMQDf8le5XYnaKGEs2xaCONXKR5k7isO6vFfLCUeG
cZ4NX93MMCJFbOB37K9d0o8k+rECMQDHTyOAOUUFwiCJjp+wHGtcW9/+lqt+R4Du
3QOFE6vUUbgpbqxqze70oECd1I3mpt8CMC6GGyFgRFY1E1MNRNTS199JFpVfE6CE
pjyA9gIBMpOWue5Ehaokn1Fqs1freV92UQIwVGt53wLi8Hh0ba9ihibTdrBXpS9O
flNtEj+9EO3vFyRx++Kr1yVY9Ha4R+HTJQJDAjEAv+sY8XpaWbVvlS88ZJnsx+KN
yKmbS4l3cUDv4QQHP0UgLM3bQ55SehWNeyPZSEvd
-----END RSA PRIVATE KEY-----
)",
     {pkgwriter::Digest::kSha512, pkgwriter::Padding::kPkcs1v15, -1},
     pkgwriter::Guid::Parse("5F0C1C2E-8A39-4C4B-9D55-3E7A3C2B1A02")},
    {R"(
-----BEGIN RSA PRIVATE KEY-----
MIIBPAIBAAJBAPHQOCy3R5aFW0VGMQGGjO8mwTpcgT3gk3FHZ6hJkUIPeMDzR5cH
i3Dtki837S11UOLT66ztmKeAU3mFVQudpm8CAwEAAQJBANfsLb0AC5SEj/NTsf7C
vqXt3SzX3S/7kKzeLdk/l817duZpgk+QTqp+qYZV1rwQcE46J8DrDJzVjHU2A2IM
PsECIQD6k8qWTUADOtalzDlbPcxKC2WMADFZ/EF8KoLKxukxQwIhAPcL4BtAzxBn
3cqX14/LBb+hGw5CXlMkdtR2OvO2ev1lAiEAq7MXj1QRt+TabjN5Xd8Dm/0hMQR0
zK9Ag/9xLdeMtJcCIQDvwJSjnkfV0hdK8AWBRTS0/rL1Ka/E3JR+KKeZsbS2iQIg
Dc3wg/BT5SRwP3ah59LqcWaoly4CO0LHXxuu8Zj12UU=
-----END RSA PRIVATE KEY-----
)",
     {pkgwriter::Digest::kSha1, pkgwriter::Padding::kPss, 20},
     pkgwriter::Guid::Parse("5F0C1C2E-8A39-4C4B-9D55-3E7A3C2B1A03")},
    {R"(
-----BEGIN RSA PRIVATE KEY-----
MIIBPAIBAAJBAL6xYcOAkzCtqAS1B/o38aehXQ70D2ambTlQJR+4he3qGcRQZK2O
Yr/Ugj1KtRMDu6nguAo0rRsO6lYWtpWuD18CAwEAAQJBAIt1fHMXAA5UohE3N+tV
qKSYjU8XTIAc7LpCk7PcJg50pangsbnCMlJ8FBtb7r5aOT5lBzabJ4uoZvTWPdHQ
ixECIQD7IViFa4ug18HFvIaWmeCUAvQzugTG+zmZ0HEmx+9E9wIhAMJkA7n2g0nZ
FWNFHs1NCk9DwdDWy3+6gqUdgJYRk7bZAiEAnzj1NyKI1OH3KbfuXW4SxcVZr7Ix
dTezvaI7G6uIOOECIQCJPg+bdb3Pn6KICb7rd571w4LNLTlTnpyqcp/cU+CUUQIg
ZHZ9XqeSPnezE2+ggBpqSM+MI5UZmfnqIU1RZaHlVzU=
-----END RSA PRIVATE KEY-----
)",
     {pkgwriter::Digest::kSha256, pkgwriter::Padding::kPss, 20},
     pkgwriter::Guid::Parse("5F0C1C2E-8A39-4C4B-9D55-3E7A3C2B1A04")},
    {R"(
-----BEGIN RSA PRIVATE KEY-----
MIIBzAIBAAJhANqKGLu1F2vCXSoyIkPPwM++L/wyN6gfhfvL7yJyCbjhrwZX0gR9
yMBeRQ/lDM5wV3C30ThhYnwwgNAh1srkf9NmJ55l2CdEmusBg1NhaCkYEmd4Qfpa
VjAfJvAWzQCFeQIDAQABAmBlu1uAJfDdLQGJnwTsZE3xZyuXTxkxnlsUt/5+HnAA
LK75WPBfPt6xDjFAEPRBNXHiwEpD9aOXXQf3U18D+7PiY8RbUQRYig8Wc8P7Qz1X
z5uZofkjcbZEq5JPOb7ItDECMQDvITfU82tklLB987+9oaMlkBn+q8qrXBBrq3ZV
3FJyUS+61HhUqWYKeln5wcvYDyMCMQDp9QJG3ddMO7kOuFMSRerknfoHmUvNFPNZ
nmV5yK34/hrRcoZN0+X9jT8gdKOxULMCMQDoOP4bU3kLaEotRrUB1yK0q8hSxUpA
N1vK8+wrXZbDZYxQh12D+i4aJs+R+F2ZKLkCMQCTYKgihDTP7P9SaoLKDAlAItQS
XVsGwZ/aYJGD+gq9wzSZpA8+j7Fd29BcXZ2QYUkCMQDcXI4Hv1J5ITIO2SIebJIr
lqY93JlQ6pNEAoz03nSqI5wP7vYg20o4mZFeDTe9BSo=
-----END RSA PRIVATE KEY-----
)",
     {pkgwriter::Digest::kSha512, pkgwriter::Padding::kPss, 20},
     pkgwriter::Guid::Parse("5F0C1C2E-8A39-4C4B-9D55-3E7A3C2B1A05")},
};

// The entry GUIDs that the seeds sign: the fuzzers' entry key sets bind each
// of them to one key.
inline constexpr pkgwriter::Guid kFuzzSignedEntries[] = {
    pkgwriter::guids::kSupportedModels, pkgwriter::guids::kWholeImage,
    pkgwriter::guids::kRegionImage,     pkgwriter::guids::kSystemPackage,
    pkgwriter::guids::kVersionMap,      pkgwriter::guids::kAlternateVersionMap};
