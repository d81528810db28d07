#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace imagrex {

// Values a reader produced from the image (tables read, clusters decoded),
// kept by a 64-bit key under a bound on the bytes they take: when a new value
// does not fit, the values used least recently go first. Positioned reads run
// on several threads at once and all use one cache: its mutex is held only to
// look a value up, insert or evict one, never while a value is produced. A
// value is shared and immutable, so a caller keeps using one that was evicted
// meanwhile.
template <typename Value>
class BoundedCache {
public:
    explicit BoundedCache(std::uint64_t limitBytes) : m_limitBytes(limitBytes) {}
    BoundedCache(const BoundedCache&) = delete;
    BoundedCache& operator=(const BoundedCache&) = delete;

    std::shared_ptr<const Value> find(std::uint64_t key) {
        std::lock_guard lock(m_mutex);
        auto found = m_index.find(key);
        if (found == m_index.end()) return nullptr;
        m_order.splice(m_order.begin(), m_order, found->second);
        return found->second->value;
    }

    // Keeps value, which takes bytes bytes, and returns it; when another
    // thread inserted one under the same key meanwhile, that one is kept and
    // returned instead.
    std::shared_ptr<const Value> insert(std::uint64_t key, std::shared_ptr<const Value> value, std::uint64_t bytes) {
        std::lock_guard lock(m_mutex);
        if (auto found = m_index.find(key); found != m_index.end()) return found->second->value;
        while (!m_order.empty() && m_bytes + bytes > m_limitBytes) {
            m_bytes -= m_order.back().bytes;
            m_index.erase(m_order.back().key);
            m_order.pop_back();
        }
        m_order.push_front({key, value, bytes});
        m_index.emplace(key, m_order.begin());
        m_bytes += bytes;
        return value;
    }

    std::uint64_t bytes() const {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    struct Entry {
        std::uint64_t key;
        std::shared_ptr<const Value> value;
        std::uint64_t bytes;
    };
    const std::uint64_t m_limitBytes;
    mutable std::mutex m_mutex;
    std::list<Entry> m_order; // most recently used first
    std::unordered_map<std::uint64_t, typename std::list<Entry>::iterator> m_index;
    std::uint64_t m_bytes = 0;
};

} // namespace imagrex
