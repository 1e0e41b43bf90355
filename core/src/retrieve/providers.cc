#include "vesk/retrieve/providers.h"

namespace vesk {

std::string ProviderError::text() const {
  switch (kind) {
    case Kind::kNetwork: return "network error: " + message;
    case Kind::kAuthentication: return "authentication failed: " + message;
    case Kind::kRateLimited: return "rate limited: " + message;
    case Kind::kBadRequest: return "bad request (" + std::to_string(status) + "): " + message;
    case Kind::kServer: return "server error (" + std::to_string(status) + "): " + message;
    case Kind::kDecode: return "decode error: " + message;
    case Kind::kConfig: return "config error: " + message;
    case Kind::kInference: return "inference error: " + message;
    case Kind::kScoreCount:
      return "score count mismatch: expected " + std::to_string(expected) + ", got " +
             std::to_string(got);
  }
  return message;
}

}  // namespace vesk
