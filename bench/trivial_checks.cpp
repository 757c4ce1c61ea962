// The second reference for the whole-run measurement: vorn_checks with every
// check replaced by one that passes at once. It gathers the same names from the
// modules' tables in the same order and runs them through the same runner, so
// it prints the same 44 report lines and summary; only the checks' work differs.
#include <vector>

#include "vorn/runner.hpp"
#include "vorn_idempotent.hpp"
#include "vorn_kernel.hpp"
#include "vorn_safety.hpp"

namespace {

vorn_runner::CheckResult passAtOnce() { return {}; }

}  // namespace

int main(int argc, char** argv) {
    vorn_runner::startUp();
    std::vector<vorn_runner::Check> table;
    for (auto module : {vorn_safety::checks(), vorn_kernel::checks(), vorn_idempotent::checks()})
        for (const vorn_runner::Check& check : module) table.push_back({check.name, &passAtOnce});
    return vorn_runner::runMain(table, argc, argv);
}
