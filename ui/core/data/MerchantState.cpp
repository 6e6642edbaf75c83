/*
 * Loads the merchant profile for a MerchantState and hands it back through loaded(). Both the
 * state and the service are tracked by QPointer, so either may be destroyed while the profile
 * request is pending.
 */
#include "data/MerchantState.h"

#include "data/DataService.h"

namespace kivo {
namespace {
QCoro::Task<> loadMerchant(QPointer<MerchantState> state, QPointer<DataService> service)
{
    QJsonObject merchant;
    // With no service, loaded() still runs with an empty object so the state leaves its loading
    // flag.
    if (service)
        merchant = co_await service->ensureMerchantProfile();
    if (state)
        state->loaded(merchant);
}
} // namespace

MerchantState::MerchantState(QObject *parent)
    : QObject(parent)
{
}

void MerchantState::refetch()
{
    // Starts the load and discards its completion, so refetch returns at once.
    QCoro::connect(load(), this, [] {});
}

QCoro::Task<> MerchantState::load()
{
    // An explicitly set service wins; otherwise the shared instance is used.
    return loadMerchant(QPointer<MerchantState>(this),
                        QPointer<DataService>(m_service ? m_service.data() : DataService::instance()));
}

void MerchantState::loaded(const QJsonObject &merchant)
{
    m_merchant = merchant;
    m_loading = false;
    emit changed();
}

} // namespace kivo
