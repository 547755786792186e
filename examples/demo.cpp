// Builds a small graph, validates it and prints what it holds.
#include <fmt/format.h>

#include <iostream>

#include "tarn/graph.hpp"

int main() {
    tarn::Graph graph;
    tarn::TensorId x = graph.input("x", {4, 8});
    tarn::TensorId w = graph.weight("w", {8, 16});
    auto y = graph.matmul("y", x, w);
    if (!y) {
        std::cerr << y.error().to_string() << "\n";
        return 1;
    }
    if (auto marked = graph.mark_output(*y); !marked) {
        std::cerr << marked.error().to_string() << "\n";
        return 1;
    }
    if (auto valid = graph.validate(); !valid) {
        std::cerr << valid.error().to_string() << "\n";
        return 1;
    }
    std::cout << graph << "\n";
    return 0;
}
