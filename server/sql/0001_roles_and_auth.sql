-- Roles, the auth schema the HTTP service signs users in with, request-context helpers,
-- storage metadata, and a private schema for internals no API role may touch.
-- A hosted project already has the roles, auth.users, the auth helpers and storage.objects: every
-- object here is created only when missing, so the later migrations deploy there unchanged.

do $$
begin
  if not exists (select 1 from pg_roles where rolname = 'anon') then
    create role anon nologin;
  end if;
  if not exists (select 1 from pg_roles where rolname = 'authenticated') then
    create role authenticated nologin;
  end if;
  if not exists (select 1 from pg_roles where rolname = 'service_role') then
    create role service_role nologin bypassrls;
  end if;
end
$$;

-- The connecting role switches to these per request with SET LOCAL ROLE.
grant anon, authenticated, service_role to current_user;

create schema if not exists auth;
create schema if not exists storage;
create schema if not exists kivo_private;

revoke all on schema auth, storage, kivo_private from public;
grant usage on schema auth to anon, authenticated, service_role;
grant usage on schema public to anon, authenticated, service_role;

create table if not exists auth.users (
  id uuid primary key default gen_random_uuid(),
  email text not null unique check (email = lower(email)),
  encrypted_password text,
  email_confirmed_at timestamptz,
  confirmation_token text,
  confirmation_sent_at timestamptz,
  recovery_token text,
  recovery_sent_at timestamptz,
  raw_app_meta_data jsonb not null default '{}'::jsonb,
  raw_user_meta_data jsonb not null default '{}'::jsonb,
  last_sign_in_at timestamptz,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index if not exists users_confirmation_token_idx on auth.users (confirmation_token) where confirmation_token is not null;
create index if not exists users_recovery_token_idx on auth.users (recovery_token) where recovery_token is not null;

create table if not exists auth.sessions (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users on delete cascade,
  created_at timestamptz not null default now(),
  revoked_at timestamptz
);
create index if not exists sessions_user_id_idx on auth.sessions (user_id);

create table if not exists auth.refresh_tokens (
  id bigserial primary key,
  token_hash text not null unique,
  user_id uuid not null references auth.users on delete cascade,
  session_id uuid not null references auth.sessions on delete cascade,
  parent_hash text,
  revoked boolean not null default false,
  created_at timestamptz not null default now()
);
create index if not exists refresh_tokens_session_id_idx on auth.refresh_tokens (session_id);

-- Request context: the HTTP service sets request.jwt.claims (transaction-local) from the verified token.
do $do$
begin
  if to_regprocedure('auth.jwt()') is null then
    execute $sql$
create function auth.jwt() returns jsonb
language sql stable
as $fn$
  select coalesce(nullif(current_setting('request.jwt.claims', true), ''), '{}')::jsonb
$fn$
    $sql$;
  end if;
end
$do$;

do $do$
begin
  if to_regprocedure('auth.uid()') is null then
    execute $sql$
create function auth.uid() returns uuid
language sql stable
as $fn$
  select case when (auth.jwt() ->> 'sub') ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
              then (auth.jwt() ->> 'sub')::uuid end
$fn$
    $sql$;
  end if;
end
$do$;

do $do$
begin
  if to_regprocedure('auth.role()') is null then
    execute $sql$
create function auth.role() returns text
language sql stable
as $fn$
  select auth.jwt() ->> 'role'
$fn$
    $sql$;
  end if;
end
$do$;

do $do$
begin
  if to_regprocedure('auth.email()') is null then
    execute $sql$
create function auth.email() returns text
language sql stable
as $fn$
  select auth.jwt() ->> 'email'
$fn$
    $sql$;
  end if;
end
$do$;

-- The store the caller's token belongs to; null when absent or not a uuid.
do $do$
begin
  if to_regprocedure('auth.merchant_id()') is null then
    execute $sql$
create function auth.merchant_id() returns uuid
language sql stable
as $fn$
  select case when (auth.jwt() -> 'app_metadata' ->> 'merchant_id')
                   ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
              then (auth.jwt() -> 'app_metadata' ->> 'merchant_id')::uuid end
$fn$
    $sql$;
  end if;
end
$do$;

revoke execute on function auth.jwt(), auth.uid(), auth.role(), auth.email(), auth.merchant_id() from public;
grant execute on function auth.jwt(), auth.uid(), auth.role(), auth.email(), auth.merchant_id()
  to anon, authenticated, service_role;

-- Object metadata for the storage endpoints; the HTTP service alone reads and writes it.
create table if not exists storage.objects (
  bucket_id text not null,
  name text not null,
  content_type text,
  size bigint,
  owner uuid,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  primary key (bucket_id, name)
);
