-- Order, table and POS-link functions. Each SECURITY DEFINER function pins search_path and
-- works only on rows of the caller's store (auth.merchant_id()); failures the caller can act on are
-- returned as {success: false, error, message} rather than raised, so a queued call is not retried forever.

create function kivo_private.failure(p_text text) returns jsonb
language sql immutable
as $$ select jsonb_build_object('success', false, 'error', p_text, 'message', p_text) $$;

create function kivo_private.ts(p_at timestamptz) returns text
language sql immutable
as $$ select to_char(p_at at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') $$;

-- Rows rendered as the REST layer renders them: timestamps in UTC with milliseconds and "Z".
create function kivo_private.api_json(p_row jsonb) returns jsonb
language sql stable
as $$
  select coalesce(jsonb_object_agg(key,
           case when jsonb_typeof(value) = 'string'
                 and value #>> '{}' ~ '^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d(:\d\d)?$'
                then to_jsonb(kivo_private.ts((value #>> '{}')::timestamptz))
                else value end), '{}'::jsonb)
  from jsonb_each(p_row)
$$;

create function kivo_private.is_uuid(p_text text) returns boolean
language sql immutable
as $$ select coalesce(p_text ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$', false) $$;

-- A usable IANA zone name; blank or unknown zones count as UTC.
create function kivo_private.safe_tz(p_zone text) returns text
language plpgsql stable
as $$
declare
  v_zone text := nullif(btrim(coalesce(p_zone, '')), '');
begin
  if v_zone is null then
    return 'UTC';
  end if;
  perform now() at time zone v_zone;
  return v_zone;
exception when others then
  return 'UTC';
end
$$;

create function kivo_private.business_date(p_zone text, p_at timestamptz) returns date
language sql stable
as $$ select (p_at at time zone kivo_private.safe_tz(p_zone))::date $$;

-- Tax lines for a base amount. A PERCENTAGE value strictly between 0 and 1 is a fraction (0.08 = 8 %);
-- any type other than PERCENTAGE is a fixed amount. No tax is charged on a zero base.
create function kivo_private.tax_details(p_taxes jsonb, p_base numeric) returns jsonb
language sql immutable
as $$
  with entries as (
    select e,
           upper(coalesce(nullif(btrim(e ->> 'type'), ''), 'PERCENTAGE')) as kind,
           case when jsonb_typeof(e -> 'value') = 'number' then (e ->> 'value')::numeric
                when (e ->> 'value') ~ '^\s*-?\d+(\.\d+)?\s*$' then btrim(e ->> 'value')::numeric
                else 0 end as val,
           n
    from jsonb_array_elements(case when jsonb_typeof(p_taxes) = 'array' then p_taxes else '[]' end)
         with ordinality as t(e, n)
    where jsonb_typeof(e) = 'object'
  )
  select coalesce(jsonb_agg(jsonb_build_object(
           'name', coalesce(e ->> 'name', 'Tax'),
           'type', kind,
           'value', val,
           'amount', case when coalesce(p_base, 0) <= 0 then 0
                          when kind = 'PERCENTAGE'
                            then round(p_base * (case when val > 0 and val < 1 then val * 100 else val end) / 100, 2)
                          else round(val, 2) end)
           order by n), '[]'::jsonb)
  from entries
$$;

-- With p_touch the order is rewritten even when its totals stay, so that its updated_at moves and
-- readers that sync orders by updated_at see the changed line.
create function kivo_private.recalc_order(p_order_id uuid, p_touch boolean default false) returns void
language plpgsql
set search_path = public, pg_temp
as $$
declare
  v_subtotal numeric(12,2);
  v_details jsonb;
  v_tax numeric(12,2);
begin
  select coalesce(sum(line_total), 0) into v_subtotal
  from order_items where order_id = p_order_id and upper(preparation_status) <> 'CANCELLED';

  -- An order keeps the tax definitions it was first priced with; later rounds and cancelled lines
  -- are taxed the same way even if the store's taxes changed meanwhile.
  select kivo_private.tax_details(coalesce(o.tax_details, m.taxes), v_subtotal) into v_details
  from orders o join merchants m on m.id = o.merchant_id where o.id = p_order_id;

  select coalesce(sum((d ->> 'amount')::numeric), 0) into v_tax from jsonb_array_elements(v_details) d;

  update orders
     set subtotal = v_subtotal,
         tax_amount = v_tax,
         tax_details = v_details,
         total_amount = v_subtotal + v_tax
   where id = p_order_id
     and (p_touch or (subtotal, tax_amount, total_amount, tax_details)
                     is distinct from (v_subtotal, v_tax, v_subtotal + v_tax, v_details));
end
$$;

-- A changed line changes its order: cancelling or re-counting one changes what the order costs.
create function kivo_private.order_items_recalc() returns trigger
language plpgsql security definer
set search_path = public, pg_temp
as $$
begin
  perform kivo_private.recalc_order(new.order_id, true);
  return null;
end
$$;

create trigger recalc_order after update on public.order_items
  for each row execute function kivo_private.order_items_recalc();

create function kivo_private.order_json(p_order_id uuid) returns jsonb
language sql stable
set search_path = public, pg_temp
as $$
  select kivo_private.api_json(to_jsonb(o)) || jsonb_build_object('order_items',
           coalesce((select jsonb_agg(kivo_private.api_json(to_jsonb(i))
                                      order by i.submission_round, i.created_at, i.id)
                     from order_items i where i.order_id = o.id), '[]'::jsonb))
  from orders o where o.id = p_order_id
$$;

create function kivo_private.next_order_number(p_merchant_id uuid, p_style text, p_zone text,
                                                p_business_date date) returns text
language plpgsql
set search_path = public, pg_temp
as $$
declare
  v_number integer;
  v_at timestamptz := clock_timestamp();
  v_text text;
begin
  if p_style = 'SEQUENTIAL' then
    insert into kivo_private.order_counters as c (merchant_id, business_date, last_number)
    values (p_merchant_id, p_business_date, 1)
    on conflict (merchant_id, business_date) do update set last_number = c.last_number + 1
    returning last_number into v_number;
    return 'KVO-' || to_char(p_business_date, 'YYYYMMDD') || '-' || v_number;
  end if;
  loop
    v_text := 'KVO-' || to_char(v_at at time zone kivo_private.safe_tz(p_zone), 'YYYYMMDDHH24MISSMS');
    exit when not exists (select 1 from orders where merchant_id = p_merchant_id and order_number = v_text);
    v_at := v_at + interval '1 millisecond';
  end loop;
  return v_text;
end
$$;

-- Validates the lines, then adds them as the next round of the table's open order, or opens a
-- session and an order. Nothing is written unless every line is valid.
--   p_items: [{item_id, quantity, modifiers: [{option_ids: [...]}], special_instructions}]
create function kivo_private.place_order(p_merchant_id uuid, p_table_id uuid, p_items jsonb,
                                         p_notes text, p_source text) returns jsonb
language plpgsql
set search_path = public, pg_temp
as $$
declare
  v_merchant merchants%rowtype;
  v_table tables%rowtype;
  v_order orders%rowtype;
  v_item items%rowtype;
  v_group record;
  v_line jsonb;
  v_lines jsonb := '[]'::jsonb;
  v_option_ids uuid[];
  v_ids_text text[];
  v_found integer;
  v_min integer;
  v_max integer;
  v_count integer;
  v_quantity integer;
  v_unit numeric(12,2);
  v_modifiers jsonb;
  v_session_id uuid;
  v_round integer;
  v_now timestamptz := date_trunc('milliseconds', clock_timestamp());
  v_notes text := nullif(btrim(coalesce(p_notes, '')), '');
  v_status text := case when p_source = 'DINER' then 'PENDING' else 'CONFIRMED' end;
begin
  select * into v_merchant from merchants where id = p_merchant_id and is_active;
  if not found then
    return kivo_private.failure('Store not found');
  end if;
  if jsonb_typeof(p_items) is distinct from 'array' or jsonb_array_length(p_items) = 0 then
    return kivo_private.failure('No items');
  end if;
  if jsonb_array_length(p_items) > 100 then
    return kivo_private.failure('Too many items in one order');
  end if;
  if length(coalesce(v_notes, '')) > 1000 then
    return kivo_private.failure('Notes are too long');
  end if;

  for v_line in select value from jsonb_array_elements(p_items)
  loop
    if jsonb_typeof(v_line) <> 'object' or not kivo_private.is_uuid(v_line ->> 'item_id') then
      return kivo_private.failure('Invalid item');
    end if;
    if coalesce(jsonb_typeof(v_line -> 'quantity'), '') <> 'number'
       or (v_line ->> 'quantity')::numeric <> trunc((v_line ->> 'quantity')::numeric)
       or (v_line ->> 'quantity')::numeric not between 1 and 999 then
      return kivo_private.failure('Invalid quantity');
    end if;
    v_quantity := (v_line ->> 'quantity')::integer;

    select * into v_item from items
     where id = (v_line ->> 'item_id')::uuid and merchant_id = p_merchant_id
       and is_active and deleted_at is null;
    if not found then
      return kivo_private.failure('Item not found');
    end if;
    if not v_item.is_available then
      return kivo_private.failure(format('"%s" is not available', v_item.default_name));
    end if;

    -- Every chosen option id, from every modifier entry of the line.
    if v_line ? 'modifiers' and jsonb_typeof(v_line -> 'modifiers') not in ('array', 'null') then
      return kivo_private.failure('Invalid modifiers');
    end if;
    select coalesce(array_agg(distinct o #>> '{}'), '{}') into v_ids_text
    from jsonb_array_elements(case when jsonb_typeof(v_line -> 'modifiers') = 'array'
                                   then v_line -> 'modifiers' else '[]' end) m,
         jsonb_array_elements(case when jsonb_typeof(m -> 'option_ids') = 'array'
                                   then m -> 'option_ids' else '[]' end) o;
    if exists (select 1 from unnest(v_ids_text) t where not kivo_private.is_uuid(t)) then
      return kivo_private.failure(format('Invalid option for "%s"', v_item.default_name));
    end if;
    v_option_ids := v_ids_text::uuid[];

    -- Chosen options must belong to active groups linked to this item.
    select count(*) into v_found
    from modifier_options o
    join item_modifier_groups l on l.modifier_group_id = o.group_id and l.item_id = v_item.id
    join modifier_groups g on g.id = o.group_id and g.is_active and g.deleted_at is null
    where o.id = any(v_option_ids) and o.is_active and o.deleted_at is null;
    if v_found <> coalesce(array_length(v_option_ids, 1), 0) then
      return kivo_private.failure(format('Invalid option for "%s"', v_item.default_name));
    end if;

    for v_group in
      select g.* from item_modifier_groups l join modifier_groups g on g.id = l.modifier_group_id
       where l.item_id = v_item.id and g.is_active and g.deleted_at is null
       order by l.sort_order, g.sort_order, g.name
    loop
      v_min := greatest(v_group.min_selections, case when v_group.is_required then 1 else 0 end);
      v_max := coalesce(v_group.max_selections,
                        case when upper(v_group.selection_type) = 'SINGLE' then 1 end);
      select count(*) into v_count from modifier_options o
       where o.group_id = v_group.id and o.id = any(v_option_ids);
      if v_count < v_min then
        return kivo_private.failure(format('Please select at least %s option(s) for "%s".',
                                           v_min, v_group.name));
      end if;
      if v_max is not null and v_count > v_max then
        return kivo_private.failure(format('Please select no more than %s option(s) for "%s".',
                                           v_max, v_group.name));
      end if;
    end loop;

    select coalesce(jsonb_agg(jsonb_build_object(
             'id', o.id, 'name', o.name, 'price_adjustment', o.price_adjustment,
             'group_id', g.id, 'group_name', g.name)
             order by l.sort_order, g.sort_order, g.name, o.sort_order, o.name), '[]'::jsonb),
           greatest(v_item.base_price + coalesce(sum(o.price_adjustment), 0), 0)
      into v_modifiers, v_unit
    from modifier_options o
    join modifier_groups g on g.id = o.group_id
    join item_modifier_groups l on l.modifier_group_id = g.id and l.item_id = v_item.id
    where o.id = any(v_option_ids);

    if length(coalesce(v_line ->> 'special_instructions', '')) > 500 then
      return kivo_private.failure('Special instructions are too long');
    end if;

    v_lines := v_lines || jsonb_build_object(
      'item_id', v_item.id, 'item_name', v_item.default_name,
      'item_image_url', nullif(v_item.image_large_url, ''),
      'quantity', v_quantity, 'unit_price', v_unit, 'line_total', v_unit * v_quantity,
      'selected_modifiers', v_modifiers,
      'special_instructions', nullif(btrim(coalesce(v_line ->> 'special_instructions', '')), ''));
  end loop;

  -- Locking the table serialises concurrent submissions for it.
  select * into v_table from tables
   where id = p_table_id and merchant_id = p_merchant_id and is_active and deleted_at is null
   for update;
  if not found then
    return kivo_private.failure('Table not found');
  end if;

  select id into v_session_id from table_sessions
   where id = v_table.current_session_id and status = 'OPEN';
  if v_session_id is null then
    -- A stale open session (the table's pointer was lost) is closed before a new one opens.
    update table_sessions set status = 'CLOSED', ended_at = v_now
     where table_id = v_table.id and status = 'OPEN';
    insert into table_sessions (merchant_id, table_id, started_at)
    values (p_merchant_id, v_table.id, v_now) returning id into v_session_id;
  end if;
  if v_table.current_session_id is distinct from v_session_id or v_table.status <> 'ACTIVE' then
    update tables set current_session_id = v_session_id, status = 'ACTIVE',
                      locked_at = null, locked_by = null
     where id = v_table.id;
  end if;

  select * into v_order from orders
   where session_id = v_session_id and status in ('PENDING', 'CONFIRMED') and not paid
   order by created_at desc limit 1
   for update;

  if found then
    select coalesce(max(submission_round), 0) + 1 into v_round from order_items where order_id = v_order.id;
    update orders
       set status = v_status,
           kitchen_notes = case when v_notes is null then kitchen_notes
                                else concat_ws(E'\n', kitchen_notes, v_notes) end
     where id = v_order.id;
  else
    v_round := 1;
    insert into orders (merchant_id, table_id, session_id, table_number, order_number, status, source,
                        business_date, kitchen_notes)
    values (p_merchant_id, v_table.id, v_session_id, v_table.table_number,
            kivo_private.next_order_number(p_merchant_id, v_merchant.order_number_type, v_merchant.timezone,
                                           kivo_private.business_date(v_merchant.timezone, v_now)),
            v_status, p_source, kivo_private.business_date(v_merchant.timezone, v_now), v_notes)
    returning * into v_order;
  end if;

  insert into order_items (order_id, merchant_id, item_id, item_name, item_image_url, quantity,
                           unit_price, line_total, selected_modifiers, special_instructions,
                           submission_round, submitted_at)
  select v_order.id, p_merchant_id, (l ->> 'item_id')::uuid, l ->> 'item_name', l ->> 'item_image_url',
         (l ->> 'quantity')::integer, (l ->> 'unit_price')::numeric, (l ->> 'line_total')::numeric,
         l -> 'selected_modifiers', l ->> 'special_instructions', v_round, v_now
  from jsonb_array_elements(v_lines) l;

  update items i set total_sold = i.total_sold + s.qty
  from (select (l ->> 'item_id')::uuid as item_id, sum((l ->> 'quantity')::integer) as qty
        from jsonb_array_elements(v_lines) l group by 1) s
  where i.id = s.item_id;

  perform kivo_private.recalc_order(v_order.id);
  select * into v_order from orders where id = v_order.id;

  return jsonb_build_object('success', true, 'id', v_order.id, 'order_id', v_order.id,
                            'order_number', v_order.order_number, 'round', v_round,
                            'session_id', v_session_id, 'table_id', v_table.id,
                            'status', v_order.status, 'total_amount', v_order.total_amount);
end
$$;

create function public.merchant_create_order(p_table_id uuid, p_items jsonb, p_kitchen_notes text default '')
returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_merchant_id uuid := auth.merchant_id();
begin
  if v_merchant_id is null then
    return kivo_private.failure('No store for this account');
  end if;
  if p_table_id is null then
    return kivo_private.failure('Missing tableId');
  end if;
  return kivo_private.place_order(v_merchant_id, p_table_id, p_items, p_kitchen_notes, 'MERCHANT');
end
$$;

create function public.update_order_status_safe(p_order_id uuid, p_status text) returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_order orders%rowtype;
  v_target text := upper(btrim(coalesce(p_status, '')));
begin
  if v_target not in ('PENDING', 'CONFIRMED', 'COMPLETED', 'CANCELLED') then
    return kivo_private.failure(format('Unknown status "%s"', p_status));
  end if;
  select * into v_order from orders
   where id = p_order_id and merchant_id = auth.merchant_id() for update;
  if not found then
    return kivo_private.failure('Order not found');
  end if;
  if v_order.status = v_target then
    return jsonb_build_object('success', true, 'order', kivo_private.order_json(v_order.id));
  end if;
  if not ((v_order.status = 'PENDING' and v_target in ('CONFIRMED', 'CANCELLED', 'COMPLETED'))
          or (v_order.status = 'CONFIRMED' and v_target in ('CANCELLED', 'COMPLETED'))) then
    return kivo_private.failure(format('Cannot change order status from %s to %s', v_order.status, v_target));
  end if;
  update orders
     set status = v_target,
         completed_at = case when v_target = 'COMPLETED' then clock_timestamp() else completed_at end,
         cancelled_at = case when v_target = 'CANCELLED' then clock_timestamp() else cancelled_at end
   where id = v_order.id;
  return jsonb_build_object('success', true, 'order', kivo_private.order_json(v_order.id));
end
$$;

create function public.cancel_order(p_order_id uuid, p_reason text default null) returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_order orders%rowtype;
begin
  select * into v_order from orders
   where id = p_order_id and merchant_id = auth.merchant_id() for update;
  if not found then
    return kivo_private.failure('Order not found');
  end if;
  if v_order.status = 'CANCELLED' then
    return jsonb_build_object('success', true, 'order', kivo_private.order_json(v_order.id));
  end if;
  if v_order.status = 'COMPLETED' then
    return kivo_private.failure('A completed order cannot be cancelled');
  end if;
  update orders
     set status = 'CANCELLED', cancelled_at = clock_timestamp(),
         cancel_reason = left(nullif(btrim(coalesce(p_reason, '')), ''), 500)
   where id = v_order.id;
  return jsonb_build_object('success', true, 'order', kivo_private.order_json(v_order.id));
end
$$;

-- Payment closes an open order: it is marked paid and COMPLETED.
create function public.process_order_payment(p_order_id uuid, p_method text) returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_order orders%rowtype;
  v_method text := upper(btrim(coalesce(p_method, '')));
begin
  if v_method not in ('CREDIT_CARD', 'CASH', 'QR_PAY', 'OTHER', 'SPLIT_BILL', 'TERMINAL_PAY') then
    return kivo_private.failure(format('Unknown payment method "%s"', p_method));
  end if;
  select * into v_order from orders
   where id = p_order_id and merchant_id = auth.merchant_id() for update;
  if not found then
    return kivo_private.failure('Order not found');
  end if;
  if v_order.paid then
    return kivo_private.failure('Order is already paid');
  end if;
  if v_order.status = 'CANCELLED' then
    return kivo_private.failure('A cancelled order cannot be paid');
  end if;
  update orders
     set paid = true, payment_method = v_method, paid_at = clock_timestamp(),
         status = 'COMPLETED',
         completed_at = coalesce(completed_at, clock_timestamp())
   where id = v_order.id;
  return jsonb_build_object('success', true, 'order', kivo_private.order_json(v_order.id));
end
$$;

create function public.update_order_last_printed_round(p_order_id uuid, p_round integer) returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_round integer;
begin
  if p_round is null or p_round < 0 then
    return kivo_private.failure('Invalid params');
  end if;
  update orders set last_printed_round = p_round
   where id = p_order_id and merchant_id = auth.merchant_id() and last_printed_round < p_round;
  select last_printed_round into v_round from orders
   where id = p_order_id and merchant_id = auth.merchant_id();
  if v_round is null then
    return kivo_private.failure('Order not found');
  end if;
  return jsonb_build_object('success', true, 'last_printed_round', v_round);
end
$$;

-- Closes the table's session and frees the table.
create function public.reset_table_full(p_table_id uuid) returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_table tables%rowtype;
begin
  select * into v_table from tables
   where id = p_table_id and merchant_id = auth.merchant_id() for update;
  if not found then
    return kivo_private.failure('Table not found');
  end if;
  update table_sessions set status = 'CLOSED', ended_at = clock_timestamp()
   where table_id = v_table.id and status = 'OPEN';
  update tables set status = 'AVAILABLE', current_session_id = null, locked_at = null, locked_by = null
   where id = v_table.id
  returning * into v_table;
  return jsonb_build_object('success', true, 'table', kivo_private.api_json(to_jsonb(v_table)));
end
$$;

create function public.get_my_pos_integration_status(p_provider text) returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_link merchant_pos_integrations%rowtype;
begin
  if auth.merchant_id() is null then
    return kivo_private.failure('No store for this account');
  end if;
  select * into v_link from merchant_pos_integrations
   where merchant_id = auth.merchant_id() and provider = upper(btrim(coalesce(p_provider, '')));
  if not found then
    return jsonb_build_object('success', true, 'connected', false, 'pos_merchant_id', null,
                              'token_expires_at', null, 'device_id', null);
  end if;
  return jsonb_build_object(
    'success', true,
    'connected', v_link.is_connected and v_link.access_token_encrypted is not null,
    'pos_merchant_id', v_link.pos_merchant_id,
    'token_expires_at', kivo_private.ts(v_link.token_expires_at),
    'device_id', v_link.device_id);
end
$$;

-- Forgets the provider's tokens; the row (and its chosen device) stays for a later reconnect.
create function public.disconnect_my_pos_integration(p_provider text) returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
begin
  if auth.merchant_id() is null then
    return kivo_private.failure('No store for this account');
  end if;
  update merchant_pos_integrations
     set is_connected = false, access_token_encrypted = null, refresh_token_encrypted = null,
         token_expires_at = null
   where merchant_id = auth.merchant_id() and provider = upper(btrim(coalesce(p_provider, '')));
  return jsonb_build_object('success', true);
end
$$;

create function public.get_merchant_init_data(p_auth_user_id uuid) returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_merchant_id uuid;
  v_merchant jsonb;
begin
  if auth.uid() is null or p_auth_user_id is distinct from auth.uid() then
    return kivo_private.failure('Not allowed');
  end if;
  select case when kivo_private.is_uuid(raw_app_meta_data ->> 'merchant_id')
              then (raw_app_meta_data ->> 'merchant_id')::uuid end
    into v_merchant_id
  from auth.users where id = p_auth_user_id;
  select kivo_private.api_json(to_jsonb(m)) into v_merchant from merchants m where m.id = v_merchant_id;
  return jsonb_build_object('success', true, 'merchant', v_merchant);
end
$$;
