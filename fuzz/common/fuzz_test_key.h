// TEST KEY ONLY. A throwaway 1024-bit RSA key pair made for the fuzzers: the
// seed generator signs seed packages with it and the extraction fuzzer puts
// its public half into the platform's key directory, so that a saved input
// reproduces in any later run. It protects nothing and must never be trusted
// by a real platform.
#pragma once

inline constexpr const char kFuzzTestKeyPem[] = R"(
-----BEGIN RSA PRIVATE KEY-----
MIICXgIBAAKBgQDf7mVB61nzWZuhyfAGqJD+3E3uxVE5YHS5ejIeDaFwyfs4hDLU
OG58E74bXOZQX75v+KruJc+WJgclQ4QK/RQ10t++bRyoJVP4dh/3PXAKyLlbGwko
KUt9sIqGAKnLKy3Y+52aPymNadYZWvMyWeg51rbf5oPkjAFHXEBOKwfjDQIDAQAB
AoGBAJfIuW3THydpx6oEfOOmgpGdtl1v9bxUewn1n97rElCnN9d5FBLxJUKJB0T4
1UwJecXf4cyGaIy3vgQuHWRtYrJMF2BfEUXHbMMUJ7gRYZ45/ZI3q3wPbOAQ6/Gu
3XLxFPic7z3ApPZt0tMU5KazCqigDLjFEtvmPdSTvOk2HTtpAkEA+hSEss4/PAKw
J9B+IL/N2l1vDaXMGMogDy6WlBa/UeEmOFQcw1haqWvbzwFRFT45mFEnC3nKmeY6
2ISU+sx96wJBAOU7akiSUKg0fPBkubU8BoIn5LERaaAH7sDKO97G+KHZcRzAVyk1
HvUOxx7XzKOGeAEkMW2sT2VpWcBofW7BzOcCQCF789SZJwBa/8kk8m5iICb30bHL
HEvJbId73m+PqChHdD2gjYVeZC1BItpRu9CTV1TcsNSphwYaPJDXF7eI/+cCQQDJ
Sd8OUszYpx5+yTP5XPgqGnXKtouVpuGUEQF5oiZ5mMKmiI8A9FB2x7856i0b+twt
xGZS89fUKSpStm5Ob4dJAkEAzF6B9r3aliqgTN5Rc+H1E0/7UwWuiZVKyC19PPKU
hIu2QX9ZxleNuBSIPwtd+OTTAkdjDwbonRB8QSc92Cxaaw==
-----END RSA PRIVATE KEY-----
)";
