# Embeds the public halves of a trust directory into a C++ header.
#   cmake -DTRUST_DIR=<dir> -DOUT=<header> -P GenerateTrustHeader.cmake
# Only public material is read; a private key in the directory is never looked at.

function(read_line name var)
  if(NOT EXISTS ${TRUST_DIR}/${name})
    message(FATAL_ERROR "trust directory ${TRUST_DIR} lacks ${name}")
  endif()
  file(STRINGS ${TRUST_DIR}/${name} lines LIMIT_COUNT 1)
  string(STRIP "${lines}" line)
  set(${var} "${line}" PARENT_SCOPE)
endfunction()

function(read_bytes name var)
  if(NOT EXISTS ${TRUST_DIR}/${name})
    message(FATAL_ERROR "trust directory ${TRUST_DIR} lacks ${name}")
  endif()
  file(READ ${TRUST_DIR}/${name} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${var} "${bytes}" PARENT_SCOPE)
endfunction()

file(READ ${TRUST_DIR}/root.pem root_pem)
if(NOT root_pem MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "${TRUST_DIR}/root.pem holds no PEM certificate")
endif()
if(root_pem MATCHES "PRIVATE KEY")
  message(FATAL_ERROR "${TRUST_DIR}/root.pem holds a private key")
endif()
read_line(legacy-issuer-pin.txt legacy_pin)
read_line(hosts-suffix.txt hosts_suffix)
read_line(identity-suffix.txt identity_suffix)
read_bytes(anchor-signing.spki.der anchor_key)
read_line(anchor-signing.pin.txt anchor_pin)
read_bytes(trust-list-signing.spki.der list_key)
read_line(trust-list-signing.pin.txt list_pin)

foreach(suffix IN ITEMS "${hosts_suffix}" "${identity_suffix}")
  if(NOT suffix MATCHES "^\\.[a-z0-9.-]+$")
    message(FATAL_ERROR "domain suffix '${suffix}' must begin with a dot")
  endif()
endforeach()
foreach(pin IN ITEMS "${legacy_pin}" "${anchor_pin}" "${list_pin}")
  if(NOT pin MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "pin '${pin}' is not lower-case hexadecimal")
  endif()
endforeach()

set(text "// Generated from the trust directory at build time. Do not edit.
#pragma once
namespace Quorvane::Transport::Trust::CompiledData {
inline constexpr char kRootPem[] = R\"qvpem(${root_pem})qvpem\";
inline constexpr char kLegacyIssuerPin[] = \"${legacy_pin}\";
inline constexpr char kHostsSuffix[] = \"${hosts_suffix}\";
inline constexpr char kIdentitySuffix[] = \"${identity_suffix}\";
inline constexpr unsigned char kAnchorSigningKey[] = {${anchor_key}};
inline constexpr char kAnchorSigningPin[] = \"${anchor_pin}\";
inline constexpr unsigned char kTrustListSigningKey[] = {${list_key}};
inline constexpr char kTrustListSigningPin[] = \"${list_pin}\";
} // namespace Quorvane::Transport::Trust::CompiledData
")
# Rewrite only on change so that dependants do not rebuild for nothing.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
