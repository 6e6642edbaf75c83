-- Public functions for diners (role anon), reached by the table's QR token. They reveal only the
-- menu of the token's store and write only orders and service calls for that table.

create function kivo_private.table_by_token(p_token text) returns public.tables
language sql stable
set search_path = public, pg_temp
as $$
  select t.* from tables t join merchants m on m.id = t.merchant_id and m.is_active
   where t.qr_code_token = btrim(coalesce(p_token, '')) and t.is_active and t.deleted_at is null
$$;

create function public.diner_get_menu(p_token text) returns jsonb
language plpgsql security definer stable
set search_path = public, pg_temp
as $$
declare
  v_table tables%rowtype;
begin
  v_table := kivo_private.table_by_token(p_token);
  if v_table.id is null then
    return kivo_private.failure('Table not found');
  end if;
  return jsonb_build_object(
    'success', true,
    'merchant', (select jsonb_build_object(
                   'id', m.id, 'name', m.name, 'currency_code', m.currency_code, 'timezone', m.timezone,
                   'default_language_code', m.default_language_code,
                   'supported_languages', m.supported_languages, 'taxes', m.taxes,
                   'logo_url', m.logo_url, 'cover_image_url', m.cover_image_url)
                 from merchants m where m.id = v_table.merchant_id),
    'table', jsonb_build_object('id', v_table.id, 'table_number', v_table.table_number,
                                'display_name', v_table.display_name, 'local', v_table.local),
    'categories', coalesce((
      select jsonb_agg(jsonb_build_object(
               'id', c.id, 'default_name', c.default_name, 'default_description', c.default_description,
               'sort_order', c.sort_order, 'icon_name', c.icon_name,
               'icon_background_color', c.icon_background_color,
               'translations', coalesce((select jsonb_object_agg(ct.language_code, jsonb_build_object(
                                            'name', ct.translated_name,
                                            'description', ct.translated_description))
                                         from category_translations ct where ct.category_id = c.id), '{}'))
               order by c.sort_order, c.default_name)
      from categories c
      where c.merchant_id = v_table.merchant_id and c.is_active and c.deleted_at is null), '[]'),
    'items', coalesce((
      select jsonb_agg(jsonb_build_object(
               'id', i.id, 'category_id', i.category_id, 'default_name', i.default_name,
               'default_description', i.default_description, 'base_price', i.base_price,
               'image_large_url', i.image_large_url, 'is_available', i.is_available,
               'is_recommended', i.is_recommended, 'is_best_seller', i.is_best_seller,
               'is_spicy', i.is_spicy, 'sort_order', i.sort_order,
               'translations', coalesce((select jsonb_object_agg(it.language_code, jsonb_build_object(
                                            'name', it.translated_name,
                                            'description', it.translated_description))
                                         from item_translations it where it.item_id = i.id), '{}'),
               'modifier_groups', coalesce((
                 select jsonb_agg(jsonb_build_object(
                          'id', g.id, 'name', g.name, 'description', g.description,
                          'selection_type', g.selection_type, 'is_required', g.is_required,
                          'min_selections', g.min_selections, 'max_selections', g.max_selections,
                          'options', coalesce((
                            select jsonb_agg(jsonb_build_object(
                                     'id', o.id, 'name', o.name, 'description', o.description,
                                     'price_adjustment', o.price_adjustment, 'is_default', o.is_default)
                                     order by o.sort_order, o.name)
                            from modifier_options o
                            where o.group_id = g.id and o.is_active and o.deleted_at is null), '[]'))
                          order by l.sort_order, g.sort_order, g.name)
                 from item_modifier_groups l join modifier_groups g on g.id = l.modifier_group_id
                 where l.item_id = i.id and g.is_active and g.deleted_at is null), '[]'))
               order by i.sort_order, i.default_name)
      from items i left join categories c on c.id = i.category_id
      where i.merchant_id = v_table.merchant_id and i.is_active and i.deleted_at is null
        and (c.id is null or (c.is_active and c.deleted_at is null))), '[]'));
end
$$;

-- A new round on the table's open order, or a new order.
create function public.diner_submit_order(p_token text, p_items jsonb, p_notes text default null)
returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_table tables%rowtype;
begin
  v_table := kivo_private.table_by_token(p_token);
  if v_table.id is null then
    return kivo_private.failure('Table not found');
  end if;
  return kivo_private.place_order(v_table.merchant_id, v_table.id, p_items, p_notes, 'DINER');
end
$$;

-- Request types are normalised as the counter shows them; a call of a type still pending for the
-- table is not repeated.
create function public.diner_call_service(p_token text, p_request_type text default 'GENERAL_SERVICE')
returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_table tables%rowtype;
  v_code text := regexp_replace(upper(btrim(coalesce(p_request_type, ''))), '[\s-]', '_', 'g');
  v_id uuid;
begin
  v_table := kivo_private.table_by_token(p_token);
  if v_table.id is null then
    return kivo_private.failure('Table not found');
  end if;
  v_code := case v_code when 'BILL' then 'REQUEST_BILL' when 'WAITER' then 'GENERAL_SERVICE'
                        when 'WATER' then 'REFILL_WATER' when 'CLEAN' then 'CLEAR_TABLE'
                        when 'ASSISTANCE' then 'ORDER_ASSISTANCE' when '' then 'GENERAL_SERVICE'
                        else v_code end;
  if v_code !~ '^[A-Z0-9_]{1,40}$' then
    return kivo_private.failure('Invalid request type');
  end if;
  perform 1 from tables where id = v_table.id for update;
  select id into v_id from service_requests
   where table_id = v_table.id and request_type_code = v_code and status = 'PENDING' and deleted_at is null;
  if v_id is not null then
    return jsonb_build_object('success', true, 'id', v_id, 'request_type_code', v_code, 'duplicate', true);
  end if;
  insert into service_requests (merchant_id, table_id, table_number, request_type_code)
  values (v_table.merchant_id, v_table.id, v_table.table_number, v_code)
  returning id into v_id;
  return jsonb_build_object('success', true, 'id', v_id, 'request_type_code', v_code, 'duplicate', false);
end
$$;
