#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <vector>

// Answers "does the text contain this string?" (UTF-16 code units, as QString::contains) in time
// linear in the string, after a build linear in the text: a suffix automaton. A rule that asks
// this of one long text for each of many matches stays linear in both.
class SubstringIndex {
public:
    explicit SubstringIndex(QStringView text);

    bool contains(QStringView needle) const;

private:
    struct State {
        int length = 0;
        int link = -1;
        int firstEdge = -1;
    };
    struct Edge {
        char16_t unit;
        int target;
        int nextEdge;
    };

    int edgeOf(int state, char16_t unit) const;  // the edge's index, or -1
    void addEdge(int state, char16_t unit, int target);
    void grow();

    std::vector<State> m_states;
    std::vector<Edge> m_edges;
    // Open addressing from (state, unit) to an edge index; -1 marks a free slot.
    std::vector<uint64_t> m_keys;
    std::vector<int> m_slots;
    std::size_t m_used = 0;
};
