-- PostgreSQL lets PUBLIC execute every new function; here only the roles that need a function get it.

revoke execute on all functions in schema public from public, anon, authenticated;
revoke execute on all functions in schema kivo_private from public, anon, authenticated;

grant execute on function
  public.diner_get_menu(text),
  public.diner_submit_order(text, jsonb, text),
  public.diner_call_service(text, text)
  to anon, authenticated, service_role;

grant execute on function
  public.get_merchant_init_data(uuid),
  public.apply_merchant_template(uuid, text, text, jsonb),
  public.reset_my_store(uuid, text, text, jsonb),
  public.update_order_status_safe(uuid, text),
  public.cancel_order(uuid, text),
  public.merchant_create_order(uuid, jsonb, text),
  public.process_order_payment(uuid, text),
  public.update_order_last_printed_round(uuid, integer),
  public.reset_table_full(uuid),
  public.get_my_pos_integration_status(text),
  public.disconnect_my_pos_integration(text)
  to authenticated, service_role;

-- Functions added by later migrations of this owner start without PUBLIC access as well; each
-- grants what its callers need.
alter default privileges revoke execute on functions from public;
