#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariantList>

#include <kivo/Clock.h>

#include <memory>

namespace kivo {

// Keyboard handling of an open select list: arrow moves with wrap-around and type-ahead over the labels.
class SelectNavigator : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // Each option: `label` and an optional `disabled`.
    Q_PROPERTY(QVariantList options READ options WRITE setOptions NOTIFY optionsChanged)
    Q_PROPERTY(int highlightedIndex READ highlightedIndex WRITE setHighlightedIndex NOTIFY highlightedIndexChanged)

public:
    static constexpr int kBufferResetMs = 500;

    explicit SelectNavigator(QObject *parent = nullptr);

    void setClock(std::shared_ptr<Clock> clock) { m_clock = std::move(clock); }

    [[nodiscard]] QVariantList options() const { return m_options; }
    void setOptions(const QVariantList &options);
    [[nodiscard]] int highlightedIndex() const { return m_highlighted; }
    void setHighlightedIndex(int index);

    Q_INVOKABLE void moveDown();
    Q_INVOKABLE void moveUp();
    // Whether Enter may choose the option (it exists and is not disabled).
    Q_INVOKABLE bool canChoose(int index) const;
    // A key's text and modifiers; returns true when the key was type-ahead and has been consumed.
    Q_INVOKABLE bool typeAhead(const QString &text, int modifiers = 0);
    [[nodiscard]] QString buffer() const { return m_buffer; }

signals:
    void optionsChanged();
    void highlightedIndexChanged();

private:
    [[nodiscard]] int search(const QString &needle, int start) const;
    [[nodiscard]] bool isDisabled(int index) const;
    [[nodiscard]] QString labelOf(int index) const;

    std::shared_ptr<Clock> m_clock;
    QVariantList m_options;
    int m_highlighted = -1;
    QString m_buffer;
    Clock::Monotonic m_lastKey{};
};

} // namespace kivo
