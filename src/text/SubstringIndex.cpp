/*
 * Builds a suffix automaton over the text's UTF-16 code units. Each state holds its longest length
 * and its suffix link. Outgoing edges form per-state linked lists in m_edges, and a power-of-two
 * open-addressing table maps (state, unit) to an edge index for constant-time lookup. contains
 * walks edges from state 0, so exactly the substrings of the text are accepted.
 */
#include "text/SubstringIndex.h"

namespace {

// Puts the state above the 16-bit unit, so each (state, unit) pair has its own key.
uint64_t keyOf(int state, char16_t unit) { return (uint64_t(uint32_t(state)) << 16) | unit; }

std::size_t slotOf(uint64_t key, std::size_t mask)
{
    // A multiplicative hash spreads the consecutive state numbers.
    return std::size_t((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}

}  // namespace

SubstringIndex::SubstringIndex(QStringView text)
{
    const std::size_t n = std::size_t(text.size());
    // A suffix automaton of n units has at most about 2n states and 3n edges, so these reserves
    // avoid reallocation.
    m_states.reserve(2 * n + 1);
    m_edges.reserve(3 * n + 1);
    std::size_t capacity = 16;
    // The table starts at no less than twice the edge bound, keeping it under half full. Example:
    // n = 10 needs 76, which gives 128 slots.
    while (capacity < 6 * n + 16)
        capacity *= 2;
    m_keys.assign(capacity, 0);
    m_slots.assign(capacity, -1);

    m_states.push_back(State{});
    int last = 0;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        const int current = int(m_states.size());
        m_states.push_back(State{m_states[std::size_t(last)].length + 1, -1, -1});
        int p = last;
        // Each state on the suffix-link path that has no edge for c gets one to the new state.
        while (p != -1 && edgeOf(p, c) < 0) {
            addEdge(p, c, current);
            p = m_states[std::size_t(p)].link;
        }
        if (p == -1) {
            m_states[std::size_t(current)].link = 0;
        } else {
            const int q = m_edges[std::size_t(edgeOf(p, c))].target;
            // When q is exactly one longer than p, q serves as the link. Otherwise a clone of
            // length p + 1 takes over q's edges and link and becomes the link of both q and
            // current.
            if (m_states[std::size_t(p)].length + 1 == m_states[std::size_t(q)].length) {
                m_states[std::size_t(current)].link = q;
            } else {
                const int clone = int(m_states.size());
                m_states.push_back(State{m_states[std::size_t(p)].length + 1, m_states[std::size_t(q)].link, -1});
                for (int e = m_states[std::size_t(q)].firstEdge; e != -1; e = m_edges[std::size_t(e)].nextEdge)
                    addEdge(clone, m_edges[std::size_t(e)].unit, m_edges[std::size_t(e)].target);
                // Transitions on c that lead to q along the suffix links are moved to the clone,
                // stopping at the first one that leads elsewhere.
                for (; p != -1; p = m_states[std::size_t(p)].link) {
                    const int e = edgeOf(p, c);
                    if (e < 0 || m_edges[std::size_t(e)].target != q)
                        break;
                    m_edges[std::size_t(e)].target = clone;
                }
                m_states[std::size_t(q)].link = clone;
                m_states[std::size_t(current)].link = clone;
            }
        }
        last = current;
    }
}

int SubstringIndex::edgeOf(int state, char16_t unit) const
{
    const uint64_t key = keyOf(state, unit);
    const std::size_t mask = m_keys.size() - 1;
    // Linear probing. The table is never full, so a free slot always ends a miss.
    for (std::size_t s = slotOf(key, mask);; s = (s + 1) & mask) {
        if (m_slots[s] < 0)
            return -1;
        if (m_keys[s] == key)
            return m_slots[s];
    }
}

void SubstringIndex::addEdge(int state, char16_t unit, int target)
{
    // Grows before inserting whenever the insert would pass half full.
    if (2 * (m_used + 1) > m_keys.size())
        grow();
    const int index = int(m_edges.size());
    // The new edge goes to the head of the state's list; the clone step in the constructor walks
    // this list.
    m_edges.push_back(Edge{unit, target, m_states[std::size_t(state)].firstEdge});
    m_states[std::size_t(state)].firstEdge = index;
    const uint64_t key = keyOf(state, unit);
    const std::size_t mask = m_keys.size() - 1;
    std::size_t s = slotOf(key, mask);
    while (m_slots[s] >= 0)
        s = (s + 1) & mask;
    m_keys[s] = key;
    m_slots[s] = index;
    ++m_used;
}

void SubstringIndex::grow()
{
    // Doubling keeps the size a power of two for the mask. Entries are rehashed because their
    // slots depend on the mask.
    std::vector<uint64_t> newKeys(m_keys.size() * 2, 0);
    std::vector<int> newSlots(m_slots.size() * 2, -1);
    const std::size_t mask = newKeys.size() - 1;
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        if (m_slots[i] < 0)
            continue;
        std::size_t s = slotOf(m_keys[i], mask);
        while (newSlots[s] >= 0)
            s = (s + 1) & mask;
        newKeys[s] = m_keys[i];
        newSlots[s] = m_slots[i];
    }
    m_keys.swap(newKeys);
    m_slots.swap(newSlots);
}

bool SubstringIndex::contains(QStringView needle) const
{
    int state = 0;
    for (const QChar ch : needle) {
        const int e = edgeOf(state, ch.unicode());
        if (e < 0)
            return false;
        state = m_edges[std::size_t(e)].target;
    }
    // An empty needle is always contained.
    return true;
}
