-- Row security: a signed-in user reaches only rows of the store named in its token
-- (app_metadata.merchant_id); anon reaches no table at all, only the diner functions.

do $$
declare
  t text;
begin
  foreach t in array array['merchant_templates', 'merchants', 'tables', 'table_sessions', 'orders',
                           'categories', 'category_translations', 'items', 'item_translations',
                           'modifier_groups', 'modifier_options', 'item_modifier_groups', 'order_items',
                           'service_requests', 'printers', 'merchant_pos_integrations', 'languages',
                           'app_settings']
  loop
    execute format('alter table public.%I enable row level security', t);
    execute format('revoke all on public.%I from public, anon, authenticated', t);
    execute format('grant all on public.%I to service_role', t);
  end loop;
end
$$;

-- Shared reference data, readable by any signed-in user.
grant select on public.merchant_templates, public.languages, public.app_settings to authenticated;
create policy read_all on public.merchant_templates for select to authenticated using (true);
create policy read_all on public.languages for select to authenticated using (true);
create policy read_all on public.app_settings for select to authenticated using (true);

-- The store record: read and edit the profile fields; stores are created by apply_merchant_template.
grant select on public.merchants to authenticated;
grant update (name, slug, restaurant_type, order_number_type, timezone, currency_code,
              default_language_code, supported_languages, taxes, address, phone, email,
              logo_url, cover_image_url, updated_at)
  on public.merchants to authenticated;
create policy own_store on public.merchants for all to authenticated
  using (id = auth.merchant_id()) with check (id = auth.merchant_id());

-- Orders and sessions change only through the order functions.
grant select on public.orders, public.table_sessions to authenticated;
create policy own_rows on public.orders for select to authenticated
  using (merchant_id = auth.merchant_id());
create policy own_rows on public.table_sessions for select to authenticated
  using (merchant_id = auth.merchant_id());

-- Order lines: staff may change a line's preparation status (cancelling a line).
grant select on public.order_items to authenticated;
grant update (preparation_status, updated_at) on public.order_items to authenticated;
create policy own_rows on public.order_items for all to authenticated
  using (merchant_id = auth.merchant_id()) with check (merchant_id = auth.merchant_id());

grant select, update on public.service_requests to authenticated;
create policy own_rows on public.service_requests for all to authenticated
  using (merchant_id = auth.merchant_id()) with check (merchant_id = auth.merchant_id());

do $$
declare
  t text;
begin
  foreach t in array array['tables', 'categories', 'items', 'modifier_groups', 'printers']
  loop
    execute format('grant select, insert, update on public.%I to authenticated', t);
    execute format('create policy own_rows on public.%I for all to authenticated
                    using (merchant_id = auth.merchant_id())
                    with check (merchant_id = auth.merchant_id())', t);
  end loop;
end
$$;

-- Rows without a merchant column belong to the store of their parent row.
grant select, insert, update on public.modifier_options to authenticated;
create policy own_rows on public.modifier_options for all to authenticated
  using (exists (select 1 from public.modifier_groups g
                 where g.id = group_id and g.merchant_id = auth.merchant_id()))
  with check (exists (select 1 from public.modifier_groups g
                      where g.id = group_id and g.merchant_id = auth.merchant_id()));

grant select, insert, update on public.category_translations to authenticated;
create policy own_rows on public.category_translations for all to authenticated
  using (exists (select 1 from public.categories c
                 where c.id = category_id and c.merchant_id = auth.merchant_id()))
  with check (exists (select 1 from public.categories c
                      where c.id = category_id and c.merchant_id = auth.merchant_id()));

grant select, insert, update on public.item_translations to authenticated;
create policy own_rows on public.item_translations for all to authenticated
  using (exists (select 1 from public.items i
                 where i.id = item_id and i.merchant_id = auth.merchant_id()))
  with check (exists (select 1 from public.items i
                      where i.id = item_id and i.merchant_id = auth.merchant_id()));

-- A link needs both ends in the caller's store.
grant select, insert, update, delete on public.item_modifier_groups to authenticated;
create policy own_rows on public.item_modifier_groups for all to authenticated
  using (exists (select 1 from public.items i
                 where i.id = item_id and i.merchant_id = auth.merchant_id()))
  with check (exists (select 1 from public.items i
                      where i.id = item_id and i.merchant_id = auth.merchant_id())
              and exists (select 1 from public.modifier_groups g
                          where g.id = modifier_group_id and g.merchant_id = auth.merchant_id()));

-- The POS link: the chosen terminal is the client's; provider tokens are not readable.
grant select (id, merchant_id, provider, pos_merchant_id, token_expires_at, device_id, is_connected,
              created_at, updated_at)
  on public.merchant_pos_integrations to authenticated;
grant update (device_id, updated_at) on public.merchant_pos_integrations to authenticated;
create policy own_rows on public.merchant_pos_integrations for all to authenticated
  using (merchant_id = auth.merchant_id()) with check (merchant_id = auth.merchant_id());

-- Sequences behind identity columns are not used by public tables (uuid keys); nothing to grant.
