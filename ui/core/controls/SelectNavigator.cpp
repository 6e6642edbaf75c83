/*
 * Implements keyboard navigation for an open select list over a QVariantList of option maps. It
 * tracks a highlighted index (-1 for none) and a type-ahead buffer that resets after a pause
 * measured on the injected clock. Arrow moves wrap around, while type-ahead and `canChoose` skip
 * disabled options. Every index change goes through `setHighlightedIndex`, which drops
 * out-of-range values and repeats.
 */
#include "controls/SelectNavigator.h"

namespace kivo {

SelectNavigator::SelectNavigator(QObject *parent)
    : QObject(parent)
    , m_clock(Clock::system())
{
}

void SelectNavigator::setOptions(const QVariantList &options)
{
    m_options = options;
    m_buffer.clear();
    emit optionsChanged();
    // A highlight that still fits the new list is kept. One past its end is cleared to -1.
    if (m_highlighted >= m_options.size())
        setHighlightedIndex(-1);
}

void SelectNavigator::setHighlightedIndex(int index)
{
    if (index < -1 || index >= m_options.size() || index == m_highlighted)
        return;
    m_highlighted = index;
    emit highlightedIndexChanged();
}

void SelectNavigator::moveDown()
{
    if (m_options.isEmpty())
        return;
    // From no highlight (-1) this goes to 0. From the last option it wraps to 0. Disabled options
    // are not skipped.
    setHighlightedIndex((m_highlighted + 1) % int(m_options.size()));
}

void SelectNavigator::moveUp()
{
    if (m_options.isEmpty())
        return;
    const int count = int(m_options.size());
    // From -1 or 0 this wraps to the last option.
    setHighlightedIndex(m_highlighted <= 0 ? count - 1 : m_highlighted - 1);
}

bool SelectNavigator::canChoose(int index) const
{
    return index >= 0 && index < m_options.size() && !isDisabled(index);
}

bool SelectNavigator::typeAhead(const QString &text, int modifiers)
{
    constexpr int blocking = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    // Shortcuts and non-printing or multi-character text are not type-ahead; returning false lets
    // the caller handle them.
    if ((modifiers & blocking) != 0 || text.size() != 1 || !text.at(0).isPrint())
        return false;

    const Clock::Monotonic now = m_clock->monotonicNow();
    // A key at least 500 ms after the previous one starts a new word.
    if (now - m_lastKey >= std::chrono::milliseconds(kBufferResetMs))
        m_buffer.clear();
    m_lastKey = now;
    m_buffer += text.toLower();

    if (m_options.isEmpty())
        return true;
    // A fresh letter looks past the current option; a growing word may still fit it.
    int found = search(m_buffer, m_buffer.size() == 1 ? m_highlighted + 1 : std::max(m_highlighted, 0));
    // Example: options Apple, Banana, Blueberry with Banana highlighted. "b" searches from index 2
    // and finds Blueberry. "bl" then searches from 2 and keeps Blueberry. "bx" finds nothing, so
    // the buffer falls back to "x" and searches past the highlight.
    if (found < 0 && m_buffer.size() > 1) {
        m_buffer = m_buffer.right(1);
        found = search(m_buffer, m_highlighted + 1);
    }
    if (found >= 0)
        setHighlightedIndex(found);
    return true;
}

int SelectNavigator::search(const QString &needle, int start) const
{
    const int count = int(m_options.size());
    for (int step = 0; step < count; ++step) {
        // The modulo wraps the search, so a start equal to the count (one past the last highlight)
        // begins again at 0.
        const int index = (start + step) % count;
        if (!isDisabled(index) && labelOf(index).toLower().startsWith(needle))
            return index;
    }
    return -1;
}

bool SelectNavigator::isDisabled(int index) const
{
    // A missing `disabled` key converts to false.
    return m_options.at(index).toMap().value(QStringLiteral("disabled")).toBool();
}

QString SelectNavigator::labelOf(int index) const
{
    return m_options.at(index).toMap().value(QStringLiteral("label")).toString();
}

} // namespace kivo
