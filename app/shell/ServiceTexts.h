#pragma once
// The page's words for a service that answered with a refusal it gave no text for, and for the
// sign-in's own troubles: what happened and what to do, never a bare status number.

#include <string>

namespace Quorvane::Shell {

// A service's refusal of a request, by its HTTP status (the service's own text wins over this
// wherever it gave one).
std::string ServiceRefusalText(int status);

inline constexpr const char* kNotAnEmailText =
    "That is not a full email address. Enter it like name@company.com.";
inline constexpr const char* kUnknownAddressText =
    "Quorvane has no account for that address, or no longer knows this sign-in request. Check "
    "the address and send a new link; if it happens again, ask your organisation's "
    "administrator to add you.";
inline constexpr const char* kSignInUnreachableText =
    "Couldn't reach Quorvane to send your sign-in link. If other sites open, Quorvane's service "
    "is down for the moment: try again in a few minutes.";
inline constexpr const char* kSignInUnreadableText =
    "Quorvane sent a sign-in answer this app couldn't read. Send a new link; if it happens "
    "again, contact support.";
// The stored sign-in refused by the service (expired, or forgotten by a service that was reset).
inline constexpr const char* kTokenRefusedText =
    "Quorvane no longer accepts your sign-in: it expired, or the service was reset. Sign in "
    "again to go on.";

// The magic-link wait goes on through a check that got no answer: the link is mailed already.
std::string UnansweredPollNotice(const std::string& detail);

// Whether an address has the shape of one: something, "@", a domain with a dot, no spaces
// inside (spaces around it aside).
bool LooksLikeEmail(const std::string& address);

} // namespace Quorvane::Shell
