// Root unit: gathers the modules' checks into the runner's one table, in the
// order vorn_safety, vorn_kernel, vorn_idempotent, and hands control to the runner.
#include <vector>

#include "vorn/run.hpp"
#include "vorn_idempotent.hpp"
#include "vorn_kernel.hpp"
#include "vorn_safety.hpp"

int main(int argc, char** argv) {
    vorn_runner::startUp();
    std::vector<vorn_runner::Check> table;
    for (auto module : {vorn_safety::checks(), vorn_kernel::checks(), vorn_idempotent::checks()})
        table.insert(table.end(), module.begin(), module.end());
    return vorn_runner::runMain(table, argc, argv);
}
