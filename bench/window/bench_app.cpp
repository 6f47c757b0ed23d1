// The program itself showing the benchmark page in place of the front end: the same start-up,
// window module, bridge and schemes as build/kelmo-desktop, only another embedded asset table.
#include "app/context.h"
#include "app/run.h"
#include "shell/process.h"
#include "shell/window_module.h"

namespace kelmo::assets {
const shell::AssetTable& bench_page();
}

int main(int argc, char** argv) {
  kelmo::shell::standard_startup(argc, argv);
  kelmo::RunOptions options;
  options.build_context = [] { return kelmo::build_context(kelmo::assets::bench_page()); };
  options.window_backend = [] { return kelmo::shell::load_window_backend(KELMO_WINDOW_MODULE); };
  kelmo::shell::end_process(kelmo::run_with(std::move(options)));
}
