// balancer-history: a battery balancer's history as a table (CSV or JSON
// Lines), an SVG chart, a health judgement, its discharges or a report. See
// docs/history.md.

#include <iostream>

#include "history_command.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    try {
        return balancer_history::run(argc, argv, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "balancer-history: " << e.what() << '\n';
        return balancer_history::kExitUnusable;
    }
}
