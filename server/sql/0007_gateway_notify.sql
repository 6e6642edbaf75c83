-- Change feed for the order gateway: one NOTIFY per written row on channel kivo_changes, delivered by
-- PostgreSQL after commit. The gateway reads the row itself; the payload only names it.

create function kivo_private.notify_change() returns trigger
language plpgsql
as $$
declare
  v_payload json;
begin
  if tg_table_name = 'order_items' then
    v_payload := json_build_object('table', tg_table_name, 'op', tg_op, 'id', new.id,
                                   'merchant_id', new.merchant_id, 'order_id', new.order_id);
  else
    v_payload := json_build_object('table', tg_table_name, 'op', tg_op, 'id', new.id,
                                   'merchant_id', new.merchant_id);
  end if;
  perform pg_notify('kivo_changes', v_payload::text);
  return null;
end
$$;

do $$
declare
  t text;
begin
  foreach t in array array['orders', 'order_items', 'service_requests', 'tables', 'table_sessions']
  loop
    execute format('create trigger notify_change after insert or update on public.%I
                    for each row execute function kivo_private.notify_change()', t);
  end loop;
end
$$;
