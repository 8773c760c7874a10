/*
 * Turns the requests kept by the fake HTTP client back into JSON log lines, one inner list for
 * each POST.
 */
#include "app/logging/testing/RemoteLogTestSupport.h"

namespace Quorvane::Logging::Testing {

std::vector<nlohmann::json> RemoteLogRig::ParseLines(const std::string& body) {
  std::vector<nlohmann::json> lines;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t lf = body.find('\n', pos);
    EXPECT_NE(lf, std::string::npos) << "every line ends with a line feed";
    // A last piece without a line feed fails the test and is dropped unparsed; kNotGzip ends here,
    // giving an empty batch.
    if (lf == std::string::npos)
      break;
    lines.push_back(nlohmann::json::parse(body.substr(pos, lf - pos)));
    pos = lf + 1;
  }
  return lines;
}

std::vector<std::vector<nlohmann::json>> RemoteLogRig::PostedBatches() const {
  std::vector<std::vector<nlohmann::json>> out;
  for (const auto& r : http.Requests()) {
    if (r.method != "POST")
      continue;
    bool gz = r.Header("Content-Encoding") == "gzip";
    out.push_back(ParseLines(gz ? Gunzip(r.body).value_or(kNotGzip) : r.body));
  }
  return out;
}

} // namespace Quorvane::Logging::Testing
