// One package signed by minisign with the test key (tests/fixtures/keys/test.key), once
// prehashed and once legacy:
//   minisign -S [-l] -s test.key -m package -t 'release 0.2.16'
// The same two files seed the signature target's corpus.
#pragma once

#include <string_view>

inline constexpr std::string_view FUZZ_PACKAGE = "PlumoraOrvane fuzz package\n";

inline constexpr std::string_view FUZZ_PUBLIC_KEY =
    "untrusted comment: minisign public key 9B07FA1C18D7430\n"
    "RWQwdI3BoX+wCW8n/pQ4Btf6UF4Yvyq4nhPyi64KAsAjQ0jj4OtG+ffG\n";

inline constexpr std::string_view FUZZ_SIGNATURES[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUQwdI3BoX+wCZP6AQEf/"
    "7ZimaABBaJRT2PDzCnXdcYnOTxhsRT99+ARKfV9xzPfFp3R2z7G4Bj0lPUk8pd4wFbhy1HuWdh"
    "CJgI=\n"
    "trusted comment: release 0.2.16\n"
    "Jp5IFxoGFp5z1x9phjx3MN1AUeezS6axSfNfjJQLHC+JJ2ZFp/ANp5qDlIRoPpdxc5jxDhMgMkD/wOzaJ69MAg==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWQwdI3BoX+wCX+QvPKO/"
    "ars+EbmpWC8NMK8yTxwc6SD711EK1NPDj6YYRuuTt7XB+Hk4JyXk1bwbF0OcNWb11oUV8laXo9"
    "TwQs=\n"
    "trusted comment: release 0.2.16\n"
    "1XfjQMYdHzzXBJc2q3+j9+X9hMRzJJ9r6ptoJZU3RsMCJGK2GlE9mi/nAs4nyZE7b3ZLADxfIA/CAxuRfZRUAg==\n",
};
