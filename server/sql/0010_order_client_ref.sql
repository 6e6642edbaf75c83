-- A replayed staff order must not be created twice when the answer to a call that did commit was lost.
-- The caller may pass a reference of its own; a reference already seen answers with the earlier result.

create table if not exists kivo_private.order_client_refs (
  merchant_id uuid not null references public.merchants on delete cascade,
  client_ref uuid not null,
  result jsonb not null,
  created_at timestamptz not null default now(),
  primary key (merchant_id, client_ref)
);

drop function if exists public.merchant_create_order(uuid, jsonb, text);

create function public.merchant_create_order(p_table_id uuid, p_items jsonb, p_kitchen_notes text default '',
                                             p_client_ref uuid default null)
returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_merchant_id uuid := auth.merchant_id();
  v_earlier jsonb;
  v_result jsonb;
begin
  if v_merchant_id is null then
    return kivo_private.failure('No store for this account');
  end if;
  if p_table_id is null then
    return kivo_private.failure('Missing tableId');
  end if;
  if p_client_ref is not null then
    -- Two replays of one reference arriving together: the second waits and then finds the first.
    perform pg_advisory_xact_lock(hashtextextended(v_merchant_id::text || '/' || p_client_ref::text, 0));
    select result into v_earlier from kivo_private.order_client_refs
     where merchant_id = v_merchant_id and client_ref = p_client_ref;
    if found then
      return v_earlier || jsonb_build_object('duplicate', true);
    end if;
  end if;

  v_result := kivo_private.place_order(v_merchant_id, p_table_id, p_items, p_kitchen_notes, 'MERCHANT');

  -- Only a created order is remembered; a refused one may be sent again once mended.
  if p_client_ref is not null and coalesce((v_result ->> 'success')::boolean, false) then
    insert into kivo_private.order_client_refs (merchant_id, client_ref, result)
    values (v_merchant_id, p_client_ref, v_result);
  end if;
  return v_result;
end
$$;

revoke execute on function public.merchant_create_order(uuid, jsonb, text, uuid) from public, anon;
grant execute on function public.merchant_create_order(uuid, jsonb, text, uuid) to authenticated, service_role;
