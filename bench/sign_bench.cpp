// Signing and verifying a large PDF in-process, best of three: the engine's sign_pdf (no time
// stamp) and verify_pdf. Prints "sign_s <t>" and "verify_s <t>".
//
//   sign_bench <pdf> <output>
#include <chrono>
#include <cstdio>
#include <string>

#include "editing/signing/engine.h"
#include "frame/helpers.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sign_bench <pdf> <output>\n");
    return 2;
  }
  auto bytes = vm::read_file(argv[1]);
  if (!bytes) {
    std::fprintf(stderr, "sign_bench: %s can't be read\n", argv[1]);
    return 1;
  }
  namespace sg = vm::signing;
  sg::create_certificate("Bench Signer", "", "", "", "123456");
  sg::SignOptions o;
  o.password = "123456";
  o.timestamp = false;
  auto best = [](auto&& fn) {
    double t = 1e9;
    for (int k = 0; k < 3; ++k) {
      auto a = std::chrono::steady_clock::now();
      fn();
      t = std::min(t, std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    return t;
  };
  double sign = best([&] { sg::sign_pdf(*bytes, argv[2], o); });
  auto signed_file = vm::read_file(argv[2]);
  size_t found = 0;
  double verify = best([&] { found = sg::verify_pdf(*signed_file).size(); });
  if (found != 1) {
    std::fprintf(stderr, "sign_bench: %zu signatures found, not 1\n", found);
    return 1;
  }
  std::printf("sign_s %.4f\nverify_s %.4f\n", sign, verify);
  return 0;
}
