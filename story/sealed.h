// The stored message, enciphered by tolvane-seal. Re-seal instead of
// editing: see the README.
#pragma once

namespace tolvane::sealed {

inline constexpr char ciphertext[] =
    "92vkFUHmUeV9/LdYJbWLDAUA1flXzAPyM6ZLQFw+Yjw3sby2NS+KYfkk1tEp3FI4/rfm9c5yVp1aINlMKx0/SGy1PO3g+lv8q0YuS/MEhOmqkoMBGQGpv7tgkg==";
inline constexpr char key[] =
    "JUNxpGGUlwn7ij+9sATZvGY5DpUTcpNtLkjam2WL32pp796c29nrY4vQi1QzWd8cVExHbJYjPoTsWbAGz7sclw==";
inline constexpr char seed[] = "5314934940";

}  // namespace tolvane::sealed
