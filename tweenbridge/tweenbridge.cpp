// The movie interpolation bridge. Its four exports are added here.
