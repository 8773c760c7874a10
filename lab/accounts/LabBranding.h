#pragma once
// The lab tenant's branding: a display name, a subtitle and one photo (a small JPEG of one
// colour, so that a screenshot shows where the page draws it), served by the account service's
// photo route to the tenant's signed-in users.

#include <nlohmann/json.hpp>

#include <string>

namespace Quorvane::Lab {

class LabAccounts;

// The photo's colour, as a screenshot of the page finds it (the JPEG keeps it within a step).
inline constexpr unsigned char kLabBrandingColour[3] = {0x1f, 0x7a, 0x5c};

std::string LabBrandingPhoto();
// The branding as the tenant object carries it.
nlohmann::json LabBranding();
// Gives the service's tenant that branding and serves its photo.
void BrandLabTenant(LabAccounts& accounts);

} // namespace Quorvane::Lab
