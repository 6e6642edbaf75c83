-- Square ids on imported menu rows, so a second import updates the rows of the first instead of adding
-- copies. Rows made in the application keep a null id (nulls never conflict).
alter table public.categories add column square_id text;
alter table public.items add column square_id text;
alter table public.modifier_groups add column square_id text;
alter table public.modifier_options add column square_id text;

alter table public.categories add constraint categories_square_id_key unique (merchant_id, square_id);
alter table public.items add constraint items_square_id_key unique (merchant_id, square_id);
alter table public.modifier_groups add constraint modifier_groups_square_id_key unique (merchant_id, square_id);
alter table public.modifier_options add constraint modifier_options_square_id_key unique (group_id, square_id);

-- Pending Square authorisations: each state is used once, belongs to one store, and expires. The
-- application origin the browser returns to is the one checked when the round started.
create table kivo_private.square_oauth_states (
  nonce text primary key,
  merchant_id uuid not null references public.merchants on delete cascade,
  app_origin text not null,
  expires_at timestamptz not null,
  created_at timestamptz not null default now()
);
revoke all on kivo_private.square_oauth_states from public, anon, authenticated;
