#include "shell/setup.h"

#include "commands.h"

namespace shell {

void setup(app::Handle&) {
  commands::migrate_link();
}

}  // namespace shell
