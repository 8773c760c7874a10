// The quorvane program.

#include "app/entry/QuorvaneApp.h"

int main(int argc, char** argv) {
  Quorvane::Entry::QuorvaneApp app(std::vector<std::string>(argv, argv + argc));
  return app.Run();
}
