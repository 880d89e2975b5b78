export * from '@noble/hashes/argon2';
