#include "app/logging/testing/RemoteLogTestSupport.h"

#include <zlib.h>

namespace Quorvane::Logging::Testing {

std::string Gunzip(const std::string& bytes) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[8192];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

std::vector<nlohmann::json> RemoteLogRig::ParseLines(const std::string& body) {
  std::vector<nlohmann::json> lines;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t lf = body.find('\n', pos);
    EXPECT_NE(lf, std::string::npos) << "every line ends with a line feed";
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
    out.push_back(ParseLines(gz ? Gunzip(r.body) : r.body));
  }
  return out;
}

} // namespace Quorvane::Logging::Testing
