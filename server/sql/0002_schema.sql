-- Business tables. Timestamps are kept to the millisecond so that the text the API returns and the
-- value stored compare the same way (clients use updated_at as a down-sync watermark).

create function kivo_private.now_ms() returns timestamptz
language sql volatile
as $$ select date_trunc('milliseconds', clock_timestamp()) $$;

-- created_at is the server's on insert; updated_at is the server's on every write.
-- Runs as the writing role, so it calls nothing outside pg_catalog.
create function kivo_private.stamp_row() returns trigger
language plpgsql
as $$
begin
  if tg_op = 'INSERT' then
    new.created_at := date_trunc('milliseconds', clock_timestamp());
  end if;
  new.updated_at := date_trunc('milliseconds', clock_timestamp());
  return new;
end
$$;

create table public.merchant_templates (
  id uuid primary key,
  name text not null,
  description text,
  thumbnail_url text,
  is_active boolean not null default true,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp())
);

create table public.merchants (
  id uuid primary key default gen_random_uuid(),
  owner_user_id uuid references auth.users on delete set null,
  name text not null default '',
  slug text unique,
  restaurant_type text,
  order_number_type text not null default 'TIMESTAMP'
    check (order_number_type in ('TIMESTAMP', 'SEQUENTIAL')),
  timezone text not null default 'UTC',
  currency_code text not null default 'USD',
  default_language_code text not null default 'en-US',
  supported_languages jsonb not null default '["en-US"]'::jsonb
    check (jsonb_typeof(supported_languages) = 'array'),
  taxes jsonb not null default '[]'::jsonb check (jsonb_typeof(taxes) = 'array'),
  address text,
  phone text,
  email text,
  logo_url text,
  cover_image_url text,
  template_id uuid references public.merchant_templates on delete set null,
  is_active boolean not null default true,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp())
);
create index merchants_owner_user_id_idx on public.merchants (owner_user_id);

-- Daily counters behind SEQUENTIAL order numbers.
create table kivo_private.order_counters (
  merchant_id uuid not null references public.merchants on delete cascade,
  business_date date not null,
  last_number integer not null,
  primary key (merchant_id, business_date)
);

create table public.tables (
  id uuid primary key default gen_random_uuid(),
  merchant_id uuid not null references public.merchants on delete cascade,
  table_number text not null,
  capacity integer default 4 check (capacity is null or capacity >= 1),
  local text,
  table_shape text not null default 'square',
  is_active boolean not null default true,
  qr_code_token text not null unique,
  status text not null default 'AVAILABLE',
  current_session_id uuid,
  locked_at timestamptz,
  locked_by text,
  display_name text,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  deleted_at timestamptz
);
create index tables_merchant_updated_idx on public.tables (merchant_id, updated_at);
-- Two tables in use may not share a number; retired tables keep theirs.
create unique index tables_active_number_key on public.tables (merchant_id, table_number)
  where is_active and deleted_at is null;

create table public.table_sessions (
  id uuid primary key default gen_random_uuid(),
  merchant_id uuid not null references public.merchants on delete cascade,
  table_id uuid not null references public.tables on delete cascade,
  status text not null default 'OPEN' check (status in ('OPEN', 'CLOSED')),
  started_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  ended_at timestamptz,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp())
);
create unique index table_sessions_one_open_idx on public.table_sessions (table_id) where status = 'OPEN';
create index table_sessions_merchant_idx on public.table_sessions (merchant_id);

alter table public.tables
  add constraint tables_current_session_id_fkey foreign key (current_session_id)
  references public.table_sessions on delete set null;

create table public.orders (
  id uuid primary key default gen_random_uuid(),
  merchant_id uuid not null references public.merchants on delete cascade,
  table_id uuid references public.tables on delete set null,
  session_id uuid references public.table_sessions on delete set null,
  table_number text,
  order_number text,
  status text not null default 'PENDING'
    check (status in ('PENDING', 'CONFIRMED', 'COMPLETED', 'CANCELLED')),
  source text not null default 'MERCHANT' check (source in ('MERCHANT', 'DINER')),
  paid boolean not null default false,
  payment_method text,
  paid_at timestamptz,
  subtotal numeric(12,2) not null default 0,
  tax_amount numeric(12,2) not null default 0,
  tax_details jsonb,
  total_amount numeric(12,2) not null default 0,
  business_date date,
  last_printed_round integer not null default 0 check (last_printed_round >= 0),
  kitchen_notes text,
  cancel_reason text,
  cancelled_at timestamptz,
  completed_at timestamptz,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp())
);
create index orders_merchant_updated_idx on public.orders (merchant_id, updated_at);
create index orders_merchant_date_status_idx on public.orders (merchant_id, business_date, status);
create index orders_session_idx on public.orders (session_id, created_at);
create index orders_table_idx on public.orders (table_id);

create table public.categories (
  id uuid primary key default gen_random_uuid(),
  merchant_id uuid not null references public.merchants on delete cascade,
  default_name text not null default '',
  default_description text,
  sort_order integer not null default 0,
  is_active boolean not null default true,
  icon_name text,
  icon_background_color text,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  deleted_at timestamptz
);
create index categories_merchant_updated_idx on public.categories (merchant_id, updated_at);

create table public.category_translations (
  id uuid primary key default gen_random_uuid(),
  category_id uuid not null references public.categories on delete cascade,
  language_code text not null,
  translated_name text,
  translated_description text,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  unique (category_id, language_code)
);

create table public.items (
  id uuid primary key default gen_random_uuid(),
  merchant_id uuid not null references public.merchants on delete cascade,
  category_id uuid references public.categories on delete set null,
  default_name text not null default '',
  default_description text default '',
  base_price numeric(12,2) not null default 0 check (base_price >= 0),
  image_large_url text default '',
  image_small_url text default '',
  is_available boolean not null default true,
  is_recommended boolean not null default false,
  is_best_seller boolean not null default false,
  is_spicy boolean not null default false,
  is_active boolean not null default true,
  sort_order integer not null default 0,
  total_sold integer not null default 0,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  deleted_at timestamptz
);
create index items_merchant_updated_idx on public.items (merchant_id, updated_at);
create index items_category_idx on public.items (category_id);

create table public.item_translations (
  id uuid primary key default gen_random_uuid(),
  item_id uuid not null references public.items on delete cascade,
  language_code text not null,
  translated_name text,
  translated_description text,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  unique (item_id, language_code)
);

create table public.modifier_groups (
  id uuid primary key default gen_random_uuid(),
  merchant_id uuid not null references public.merchants on delete cascade,
  name text not null default '',
  description text,
  selection_type text not null default 'single',
  is_required boolean not null default false,
  min_selections integer not null default 0 check (min_selections >= 0),
  max_selections integer check (max_selections is null or max_selections >= 0),
  sort_order integer not null default 0,
  is_active boolean not null default true,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  deleted_at timestamptz
);
create index modifier_groups_merchant_updated_idx on public.modifier_groups (merchant_id, updated_at);

create table public.modifier_options (
  id uuid primary key default gen_random_uuid(),
  group_id uuid not null references public.modifier_groups on delete cascade,
  name text not null default '',
  description text,
  price_adjustment numeric(12,2) not null default 0,
  is_default boolean not null default false,
  sort_order integer not null default 0,
  is_active boolean not null default true,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  deleted_at timestamptz
);
create index modifier_options_group_idx on public.modifier_options (group_id, updated_at);

create table public.item_modifier_groups (
  item_id uuid not null references public.items on delete cascade,
  modifier_group_id uuid not null references public.modifier_groups on delete cascade,
  sort_order integer not null default 0,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  primary key (item_id, modifier_group_id)
);
create index item_modifier_groups_group_idx on public.item_modifier_groups (modifier_group_id);

create table public.order_items (
  id uuid primary key default gen_random_uuid(),
  order_id uuid not null references public.orders on delete cascade,
  merchant_id uuid not null references public.merchants on delete cascade,
  item_id uuid references public.items on delete set null,
  item_name text not null,
  item_image_url text,
  quantity integer not null check (quantity > 0),
  unit_price numeric(12,2) not null default 0,
  line_total numeric(12,2) not null default 0,
  selected_modifiers jsonb not null default '[]'::jsonb,
  special_instructions text,
  preparation_status text not null default 'PENDING',
  submission_round integer not null default 1 check (submission_round >= 1),
  submitted_at timestamptz,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp())
);
create index order_items_order_idx on public.order_items (order_id);

create table public.service_requests (
  id uuid primary key default gen_random_uuid(),
  merchant_id uuid not null references public.merchants on delete cascade,
  table_id uuid references public.tables on delete set null,
  table_number text,
  request_type_code text not null default 'GENERAL_SERVICE',
  status text not null default 'PENDING',
  acknowledged_by text,
  acknowledged_at timestamptz,
  completed_at timestamptz,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  deleted_at timestamptz
);
create index service_requests_merchant_updated_idx on public.service_requests (merchant_id, updated_at);
create index service_requests_merchant_status_idx on public.service_requests (merchant_id, status);

create table public.printers (
  id uuid primary key default gen_random_uuid(),
  merchant_id uuid not null references public.merchants on delete cascade,
  name text not null default '',
  location text,
  connection_type text default 'NETWORK',
  ip_address text,
  port text default '9100',
  usb_system_name text,
  character_set text default 'windows-1252',
  is_auto_print boolean not null default true,
  is_active boolean not null default true,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  deleted_at timestamptz
);
create index printers_merchant_updated_idx on public.printers (merchant_id, updated_at);

-- One row per store and point-of-sale provider. Provider tokens are stored encrypted by the
-- service that obtains them and are never readable through the API.
create table public.merchant_pos_integrations (
  id uuid primary key default gen_random_uuid(),
  merchant_id uuid not null references public.merchants on delete cascade,
  provider text not null,
  pos_merchant_id text,
  access_token_encrypted text,
  refresh_token_encrypted text,
  token_expires_at timestamptz,
  device_id text,
  is_connected boolean not null default false,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  unique (merchant_id, provider)
);

create table public.languages (
  code text primary key,
  name text not null,
  native_name text,
  flag_emoji text,
  is_active boolean not null default true,
  sort_order integer not null default 0,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp())
);

create table public.app_settings (
  key text primary key,
  value jsonb,
  created_at timestamptz not null default date_trunc('milliseconds', clock_timestamp()),
  updated_at timestamptz not null default date_trunc('milliseconds', clock_timestamp())
);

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
    execute format('create trigger stamp_row before insert or update on public.%I
                    for each row execute function kivo_private.stamp_row()', t);
  end loop;
end
$$;

insert into public.languages (code, name, native_name, flag_emoji, sort_order) values
  ('en-US', 'English', 'English', '🇺🇸', 1),
  ('zh-CN', 'Chinese (Simplified)', '简体中文', '🇨🇳', 2),
  ('fr-FR', 'French', 'Français', '🇫🇷', 3),
  ('es-ES', 'Spanish', 'Español', '🇪🇸', 4),
  ('ja-JP', 'Japanese', '日本語', '🇯🇵', 5),
  ('ko-KR', 'Korean', '한국어', '🇰🇷', 6),
  ('th-TH', 'Thai', 'ไทย', '🇹🇭', 7),
  ('vi-VN', 'Vietnamese', 'Tiếng Việt', '🇻🇳', 8);

insert into public.app_settings (key, value) values
  ('restaurant_types', '[
     {"code": "bistro", "label": "Bistro / Western"},
     {"code": "cafe", "label": "Cafe / Coffee Shop"},
     {"code": "sushi", "label": "Sushi Bar"},
     {"code": "burger", "label": "Burger Joint"},
     {"code": "pizza", "label": "Pizzeria"},
     {"code": "mexican", "label": "Mexican / Taco"},
     {"code": "asian", "label": "Asian Fusion / Chinese"},
     {"code": "indian", "label": "Indian Cuisine"},
     {"code": "bar", "label": "Bar / Pub"},
     {"code": "diner", "label": "Breakfast / Diner"}
   ]'::jsonb);
