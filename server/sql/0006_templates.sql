-- Starting templates: each is a menu (categories, items with prices, modifier groups), a floor of
-- tables in sections, taxes and two loopback printers (front desk and kitchen). Applying one copies
-- it into a store with fresh table tokens.

create table kivo_private.template_content (
  template_id uuid primary key references public.merchant_templates on delete cascade,
  content jsonb not null
);

insert into public.merchant_templates (id, name, description, is_active) values
  ('e1b10000-0000-4000-a000-000000000000', 'Empty Store',
   'An empty store: no menu, tables or printers.', false),
  ('e1b10000-0000-4000-a000-000000000001', 'Fast Food (QSR)',
   'Focused on speed, convenience, and low cost. Customers usually order at a counter or drive-thru. It represents the most accessible tier of dining.', true),
  ('e1b10000-0000-4000-a000-000000000002', 'Fast Casual',
   'A hybrid between fast food and casual dining. It offers higher-quality ingredients and more customization than fast food, but without full table service.', true),
  ('e1b10000-0000-4000-a000-000000000003', 'Casual Dining',
   'Full-service restaurants with a relaxed atmosphere. These are often family-friendly chains or local spots where you sit down and are served by a waiter.', true),
  ('e1b10000-0000-4000-a000-000000000004', 'Diners & Breakfast',
   'Iconic American eateries often featuring retro decor, booths, and all-day breakfast menus. They are known for comfort food and bottomless coffee.', true),
  ('e1b10000-0000-4000-a000-000000000005', 'Steakhouse',
   'Upscale or casual-upscale restaurants specializing in high-quality beef cuts and classic side dishes. A place for celebration and business.', true),
  ('e1b10000-0000-4000-a000-000000000006', 'Pubs & Gastropubs',
   'Establishments that focus on a wide selection of beers and pub grub. Gastropubs tend to offer more elevated, chef-driven versions of classic bar food.', true),
  ('e1b10000-0000-4000-a000-000000000007', 'BBQ Joints',
   'Specializing in slow-cooked, smoked meats. Styles vary significantly by region (e.g., Texas, Memphis, Kansas City, or Carolina).', true),
  ('e1b10000-0000-4000-a000-000000000008', 'Fine Dining',
   'High-end restaurants offering an upscale atmosphere, formal service, and gourmet cuisine. Often features multi-course tasting menus.', true);

-- Listed newest first, so the first template is the newest.
update public.merchant_templates
   set created_at = timestamptz '2026-01-01 00:00:00+00' - (right(id::text, 2)::integer * interval '1 minute');

-- Content: taxes; groups by key (options as [name, price adjustment, is_default]); categories with
-- items as [name, description, price, [group keys], flags: b best seller, r recommended, s spicy];
-- tables as [section, count, [shapes to cycle]].
insert into kivo_private.template_content (template_id, content) values
('e1b10000-0000-4000-a000-000000000000', '{"taxes": [], "groups": {}, "categories": [], "tables": [], "printers": false}'),

('e1b10000-0000-4000-a000-000000000001', $json${
 "taxes": [{"name": "Sales Tax", "type": "PERCENTAGE", "value": 8.25}],
 "groups": {
   "combo": {"name": "Make it a Combo", "type": "single", "required": false, "max": 1,
             "options": [["Medium Combo (Fries + Drink)", 3.49, false], ["Large Combo (Fries + Drink)", 4.29, false]]},
   "extras": {"name": "Extras", "type": "multiple", "required": false, "max": 4,
              "options": [["Extra Cheese", 0.79, false], ["Bacon", 1.29, false], ["Jalapeños", 0.49, false], ["Extra Patty", 2.49, false]]},
   "size": {"name": "Size", "type": "single", "required": true, "max": 1,
            "options": [["Small", 0, false], ["Medium", 0.60, true], ["Large", 1.10, false]]},
   "sauce": {"name": "Dipping Sauce", "type": "multiple", "required": false, "max": 2,
             "options": [["Ketchup", 0, false], ["BBQ", 0, false], ["Honey Mustard", 0, false], ["Ranch", 0.25, false]]}
 },
 "categories": [
   {"name": "Burgers", "icon": "utensils-crossed", "color": "#fef3c7", "items": [
     ["Classic Cheeseburger", "Flame-grilled beef, American cheese, pickles, onions, ketchup and mustard.", 5.49, ["combo", "extras"], "b"],
     ["Double Stack", "Two beef patties, two slices of cheese and our signature sauce.", 7.29, ["combo", "extras"], "b"],
     ["Bacon Ranch Burger", "Beef patty with crispy bacon, ranch, lettuce and tomato.", 6.99, ["combo", "extras"], ""],
     ["Spicy Chicken Sandwich", "Crispy chicken fillet, spicy mayo and pickles on a toasted bun.", 5.99, ["combo", "extras"], "s"],
     ["Veggie Burger", "Grilled plant-based patty, lettuce, tomato and vegan mayo.", 6.49, ["combo"], ""]
   ]},
   {"name": "Chicken & Sides", "icon": "cookie", "color": "#ffedd5", "items": [
     ["Chicken Nuggets (6 pc)", "Golden, crispy white-meat nuggets.", 4.29, ["sauce"], "r"],
     ["Chicken Nuggets (10 pc)", "Golden, crispy white-meat nuggets.", 6.19, ["sauce"], ""],
     ["French Fries", "Crispy salted fries.", 2.19, ["size"], "b"],
     ["Onion Rings", "Beer-battered onion rings.", 2.89, ["size", "sauce"], ""],
     ["Side Salad", "Mixed greens, cherry tomatoes and cucumber.", 3.49, [], ""]
   ]},
   {"name": "Drinks", "icon": "coffee", "color": "#dbeafe", "items": [
     ["Fountain Soda", "Cola, diet cola, lemon-lime or root beer.", 1.79, ["size"], ""],
     ["Iced Tea", "Freshly brewed, sweetened or unsweetened.", 1.89, ["size"], ""],
     ["Chocolate Milkshake", "Hand-spun with real ice cream.", 3.99, ["size"], "r"],
     ["Bottled Water", "Still spring water, 500 ml.", 1.49, [], ""]
   ]},
   {"name": "Desserts", "icon": "cake", "color": "#fce7f3", "items": [
     ["Apple Pie", "Warm turnover with a flaky crust.", 1.99, [], ""],
     ["Soft Serve Cone", "Vanilla soft serve.", 1.49, [], ""],
     ["Chocolate Chip Cookie", "Baked in store every morning.", 1.29, [], ""]
   ]}
 ],
 "tables": [["Dining Room", 8, ["square", "square", "round"]], ["Counter", 4, ["bar"]]]
}$json$),

('e1b10000-0000-4000-a000-000000000002', $json${
 "taxes": [{"name": "Sales Tax", "type": "PERCENTAGE", "value": 8.875}],
 "groups": {
   "protein": {"name": "Protein", "type": "single", "required": true, "max": 1,
               "options": [["Grilled Chicken", 0, true], ["Steak", 2.50, false], ["Carnitas", 1.50, false], ["Sofritas (Tofu)", 0, false]]},
   "toppings": {"name": "Toppings", "type": "multiple", "required": false, "max": 5,
                "options": [["Guacamole", 2.25, false], ["Queso", 1.50, false], ["Sour Cream", 0, false], ["Fresh Salsa", 0, false], ["Corn Salsa", 0, false], ["Cheese", 0, false]]},
   "dressing": {"name": "Dressing", "type": "single", "required": true, "max": 1,
                "options": [["Lemon Tahini", 0, true], ["Balsamic Vinaigrette", 0, false], ["Caesar", 0, false], ["Spicy Cilantro", 0, false]]},
   "size": {"name": "Size", "type": "single", "required": true, "max": 1,
            "options": [["Regular", 0, true], ["Large", 1.00, false]]}
 },
 "categories": [
   {"name": "Bowls", "icon": "salad", "color": "#d1fae5", "items": [
     ["Burrito Bowl", "Cilantro-lime rice, black beans, fajita veggies and your choice of protein.", 10.95, ["protein", "toppings"], "b"],
     ["Harvest Grain Bowl", "Farro, roasted sweet potato, kale, goat cheese and pecans.", 11.50, ["protein", "dressing"], "r"],
     ["Spicy Korean Bowl", "Jasmine rice, gochujang glaze, kimchi, pickled cucumber and sesame.", 12.25, ["protein"], "s"],
     ["Mediterranean Bowl", "Quinoa, hummus, falafel, tomato-cucumber salad and feta.", 11.75, ["dressing"], ""]
   ]},
   {"name": "Burritos & Tacos", "icon": "utensils-crossed", "color": "#ffedd5", "items": [
     ["Classic Burrito", "Flour tortilla, rice, beans, your protein and toppings.", 10.95, ["protein", "toppings"], "b"],
     ["Three Tacos", "Soft corn or crispy tortillas with your protein and toppings.", 9.95, ["protein", "toppings"], ""],
     ["Quesadilla", "Grilled flour tortilla with melted cheese and your protein.", 9.45, ["protein"], ""]
   ]},
   {"name": "Salads", "icon": "salad", "color": "#e0f2fe", "items": [
     ["Kale Caesar", "Kale and romaine, parmesan crisps, lemon and garlic croutons.", 10.25, ["dressing"], ""],
     ["Cobb Salad", "Chicken, bacon, egg, avocado, blue cheese and tomato.", 12.50, ["dressing"], "r"],
     ["Garden Salad", "Mixed greens, cucumber, radish, carrots and sunflower seeds.", 8.75, ["dressing"], ""]
   ]},
   {"name": "Sides", "icon": "cookie", "color": "#fef3c7", "items": [
     ["Chips & Guacamole", "Freshly fried tortilla chips with hand-mashed guacamole.", 4.95, [], "b"],
     ["Chips & Queso", "Tortilla chips with warm white queso.", 4.50, [], ""],
     ["Roasted Sweet Potatoes", "With smoked paprika and lime.", 3.95, [], ""]
   ]},
   {"name": "Drinks", "icon": "coffee", "color": "#dbeafe", "items": [
     ["Agua Fresca", "Watermelon-mint or hibiscus.", 3.50, ["size"], ""],
     ["Cold Brew", "Slow-steeped for 18 hours.", 4.25, ["size"], ""],
     ["Sparkling Lemonade", "House-made with fresh lemons.", 3.75, ["size"], ""],
     ["Kombucha", "Ginger or berry, on tap.", 4.50, [], ""]
   ]}
 ],
 "tables": [["Main", 8, ["square", "round", "rectangle"]], ["Patio", 4, ["round"]]]
}$json$),

('e1b10000-0000-4000-a000-000000000003', $json${
 "taxes": [{"name": "Sales Tax", "type": "PERCENTAGE", "value": 7.5}],
 "groups": {
   "side": {"name": "Choice of Side", "type": "single", "required": true, "max": 1,
            "options": [["French Fries", 0, true], ["Sweet Potato Fries", 1.00, false], ["Side Salad", 0, false], ["Mashed Potatoes", 0, false]]},
   "doneness": {"name": "Cooked To", "type": "single", "required": true, "max": 1,
                "options": [["Medium Rare", 0, false], ["Medium", 0, true], ["Medium Well", 0, false], ["Well Done", 0, false]]},
   "addons": {"name": "Add-ons", "type": "multiple", "required": false, "max": 3,
              "options": [["Add Grilled Chicken", 4.00, false], ["Add Shrimp", 5.50, false], ["Add Avocado", 2.00, false]]},
   "pizza_size": {"name": "Size", "type": "single", "required": true, "max": 1,
                  "options": [["10 inch", 0, true], ["14 inch", 4.00, false]]}
 },
 "categories": [
   {"name": "Starters", "icon": "cookie", "color": "#ffedd5", "items": [
     ["Loaded Potato Skins", "Cheddar, bacon, sour cream and chives.", 9.49, [], "b"],
     ["Spinach Artichoke Dip", "Served warm with tortilla chips.", 10.29, [], "r"],
     ["Buffalo Wings", "Ten wings tossed in buffalo sauce with blue cheese dip.", 13.99, [], "s"],
     ["Mozzarella Sticks", "With marinara sauce.", 8.99, [], ""]
   ]},
   {"name": "Salads & Soups", "icon": "soup", "color": "#d1fae5", "items": [
     ["Chicken Caesar Salad", "Romaine, parmesan, croutons and Caesar dressing.", 13.49, ["addons"], ""],
     ["Southwest Salad", "Greens, black beans, corn, pico de gallo and chipotle ranch.", 12.99, ["addons"], ""],
     ["French Onion Soup", "Caramelised onions, beef broth and melted gruyère.", 7.49, [], ""]
   ]},
   {"name": "Burgers & Sandwiches", "icon": "utensils-crossed", "color": "#fef3c7", "items": [
     ["House Burger", "Half-pound patty, cheddar, lettuce, tomato and house sauce.", 14.99, ["side", "doneness", "addons"], "b"],
     ["BBQ Bacon Burger", "Smoked bacon, onion rings and BBQ sauce.", 15.99, ["side", "doneness"], ""],
     ["Grilled Chicken Club", "Grilled chicken, bacon, avocado and chipotle mayo on sourdough.", 14.49, ["side"], ""],
     ["Fish Tacos", "Beer-battered cod, cabbage slaw and lime crema.", 13.99, ["side"], ""]
   ]},
   {"name": "Entrées", "icon": "chef-hat", "color": "#ede9fe", "items": [
     ["Sirloin Steak", "Eight-ounce sirloin with garlic butter and two sides.", 21.99, ["side", "doneness"], "r"],
     ["Baby Back Ribs", "Half rack, slow-cooked and glazed.", 22.49, ["side"], ""],
     ["Chicken Alfredo", "Fettuccine in a creamy parmesan sauce with grilled chicken.", 17.99, [], ""],
     ["Margherita Flatbread", "Tomato, fresh mozzarella and basil.", 12.99, ["pizza_size"], ""]
   ]},
   {"name": "Desserts", "icon": "cake", "color": "#fce7f3", "items": [
     ["Molten Chocolate Cake", "Warm chocolate cake with vanilla ice cream.", 8.99, [], "b"],
     ["New York Cheesecake", "With strawberry sauce.", 8.49, [], ""]
   ]},
   {"name": "Drinks", "icon": "wine", "color": "#dbeafe", "items": [
     ["Fresh Lemonade", "Free refills.", 3.99, [], ""],
     ["House Margarita", "Tequila, triple sec and fresh lime.", 9.50, [], ""],
     ["Draft Beer", "Ask your server about today's taps.", 6.50, [], ""]
   ]}
 ],
 "tables": [["Main Dining", 8, ["rectangle", "square", "round"]], ["Booths", 4, ["rectangle"]], ["Patio", 2, ["round"]]]
}$json$),

('e1b10000-0000-4000-a000-000000000004', $json${
 "taxes": [{"name": "Sales Tax", "type": "PERCENTAGE", "value": 6.0}],
 "groups": {
   "eggs": {"name": "Eggs Style", "type": "single", "required": true, "max": 1,
            "options": [["Scrambled", 0, true], ["Over Easy", 0, false], ["Sunny Side Up", 0, false], ["Poached", 0, false]]},
   "toast": {"name": "Toast", "type": "single", "required": true, "max": 1,
             "options": [["White", 0, true], ["Wheat", 0, false], ["Rye", 0, false], ["English Muffin", 0.50, false]]},
   "meat": {"name": "Breakfast Meat", "type": "single", "required": false, "max": 1,
            "options": [["Bacon", 0, false], ["Sausage Links", 0, false], ["Ham", 0.75, false]]},
   "pancake_extras": {"name": "Pancake Extras", "type": "multiple", "required": false, "max": 3,
                      "options": [["Blueberries", 1.25, false], ["Chocolate Chips", 1.00, false], ["Whipped Cream", 0.75, false]]}
 },
 "categories": [
   {"name": "Breakfast", "icon": "croissant", "color": "#fef3c7", "items": [
     ["Two Egg Breakfast", "Two eggs, hash browns, toast and your choice of meat.", 9.99, ["eggs", "toast", "meat"], "b"],
     ["Buttermilk Pancakes", "Short stack of three with butter and syrup.", 8.49, ["pancake_extras"], "b"],
     ["Country Fried Steak & Eggs", "With peppered country gravy, hash browns and toast.", 13.99, ["eggs", "toast"], ""],
     ["Western Omelette", "Ham, peppers, onions and cheddar with hash browns.", 11.49, ["toast"], "r"],
     ["French Toast", "Thick-cut brioche, cinnamon and powdered sugar.", 8.99, ["meat"], ""],
     ["Biscuits & Gravy", "Two buttermilk biscuits smothered in sausage gravy.", 7.99, [], ""]
   ]},
   {"name": "Lunch Plates", "icon": "utensils-crossed", "color": "#ffedd5", "items": [
     ["Patty Melt", "Beef patty, Swiss cheese and grilled onions on rye.", 11.99, [], ""],
     ["Club Sandwich", "Turkey, bacon, lettuce and tomato, triple-decker.", 11.49, [], ""],
     ["Meatloaf Dinner", "With mashed potatoes, gravy and green beans.", 13.49, [], "r"],
     ["Grilled Cheese & Tomato Soup", "A diner classic.", 9.49, [], ""]
   ]},
   {"name": "Pie & Shakes", "icon": "cake", "color": "#fce7f3", "items": [
     ["Slice of Apple Pie", "Add a scoop of vanilla ice cream for 1.50.", 4.99, [], ""],
     ["Cherry Pie", "Baked fresh daily.", 4.99, [], ""],
     ["Vanilla Milkshake", "Thick and creamy, served with the tin.", 5.49, [], "b"],
     ["Strawberry Milkshake", "Made with real strawberries.", 5.49, [], ""]
   ]},
   {"name": "Coffee & Drinks", "icon": "coffee", "color": "#dbeafe", "items": [
     ["Bottomless Coffee", "Regular or decaf, refilled as long as you stay.", 2.49, [], ""],
     ["Fresh Orange Juice", "Squeezed to order.", 3.99, [], ""],
     ["Hot Chocolate", "With whipped cream.", 3.29, [], ""]
   ]}
 ],
 "tables": [["Booths", 6, ["rectangle"]], ["Counter", 6, ["bar"]], ["Floor", 4, ["square", "round"]]]
}$json$),

('e1b10000-0000-4000-a000-000000000005', $json${
 "taxes": [{"name": "Sales Tax", "type": "PERCENTAGE", "value": 8.0}, {"name": "Service Charge", "type": "PERCENTAGE", "value": 0.05}],
 "groups": {
   "temp": {"name": "Temperature", "type": "single", "required": true, "max": 1,
            "options": [["Rare", 0, false], ["Medium Rare", 0, true], ["Medium", 0, false], ["Medium Well", 0, false], ["Well Done", 0, false]]},
   "topping": {"name": "Steak Toppings", "type": "multiple", "required": false, "max": 3,
               "options": [["Béarnaise", 3.00, false], ["Peppercorn Sauce", 3.00, false], ["Blue Cheese Crust", 5.00, false], ["Grilled Lobster Tail", 24.00, false]]},
   "side": {"name": "Side", "type": "single", "required": false, "max": 1,
            "options": [["Baked Potato", 0, false], ["Creamed Spinach", 0, false], ["Truffle Fries", 2.00, false]]}
 },
 "categories": [
   {"name": "Appetizers", "icon": "cookie", "color": "#ffe4e6", "items": [
     ["Shrimp Cocktail", "Chilled jumbo shrimp with cocktail sauce.", 19.00, [], "r"],
     ["Steak Tartare", "Hand-cut tenderloin, capers, shallots and a quail egg.", 18.00, [], ""],
     ["Thick-Cut Bacon", "Maple-glazed pork belly bacon.", 16.00, [], "b"],
     ["Wedge Salad", "Iceberg, blue cheese, bacon and tomato.", 14.00, [], ""]
   ]},
   {"name": "Steaks", "icon": "chef-hat", "color": "#7c2d12", "items": [
     ["Filet Mignon 8 oz", "Center-cut tenderloin.", 52.00, ["temp", "topping", "side"], "b"],
     ["New York Strip 14 oz", "Dry-aged 28 days.", 58.00, ["temp", "topping", "side"], "r"],
     ["Bone-In Ribeye 22 oz", "Richly marbled, dry-aged.", 68.00, ["temp", "topping", "side"], "b"],
     ["Porterhouse for Two 40 oz", "Carved tableside.", 125.00, ["temp", "topping"], ""],
     ["Wagyu Sirloin 6 oz", "American wagyu, seared in cast iron.", 74.00, ["temp"], ""]
   ]},
   {"name": "Seafood", "icon": "soup", "color": "#e0f2fe", "items": [
     ["Chilean Sea Bass", "Miso glaze and bok choy.", 46.00, [], ""],
     ["Lobster Tail", "Broiled, with drawn butter.", 59.00, [], ""]
   ]},
   {"name": "Sides", "icon": "salad", "color": "#d1fae5", "items": [
     ["Creamed Spinach", "Classic steakhouse style.", 12.00, [], ""],
     ["Lobster Mac & Cheese", "Three cheeses and Maine lobster.", 24.00, [], "r"],
     ["Roasted Mushrooms", "With garlic and thyme.", 13.00, [], ""],
     ["Loaded Baked Potato", "Butter, sour cream, cheddar, bacon and chives.", 11.00, [], ""]
   ]},
   {"name": "Wine & Desserts", "icon": "wine", "color": "#881337", "items": [
     ["Cabernet Sauvignon (Glass)", "Napa Valley.", 18.00, [], ""],
     ["Malbec (Glass)", "Mendoza.", 15.00, [], ""],
     ["Chocolate Layer Cake", "Six layers, serves two.", 16.00, [], ""],
     ["Crème Brûlée", "Vanilla bean custard.", 12.00, [], ""]
   ]}
 ],
 "tables": [["Main Room", 8, ["square", "round", "rectangle", "round"]], ["Private Room", 2, ["rectangle"]], ["Bar", 3, ["bar"]]]
}$json$),

('e1b10000-0000-4000-a000-000000000006', $json${
 "taxes": [{"name": "VAT", "type": "PERCENTAGE", "value": 20}],
 "groups": {
   "pour": {"name": "Pour", "type": "single", "required": true, "max": 1,
            "options": [["Half Pint", 0, false], ["Pint", 2.40, true]]},
   "wing_sauce": {"name": "Wing Sauce", "type": "single", "required": true, "max": 1,
                  "options": [["Buffalo", 0, true], ["Honey Garlic", 0, false], ["Ghost Pepper", 0.50, false]]},
   "burger_extras": {"name": "Burger Extras", "type": "multiple", "required": false, "max": 3,
                     "options": [["Smoked Bacon", 1.50, false], ["Fried Egg", 1.00, false], ["Stilton", 1.50, false]]}
 },
 "categories": [
   {"name": "On Tap", "icon": "beer", "color": "#fef3c7", "items": [
     ["House Lager", "Crisp and clean, 4.2%.", 3.20, ["pour"], "b"],
     ["Best Bitter", "Traditional cask ale, 3.8%.", 3.10, ["pour"], ""],
     ["Hazy IPA", "Tropical and juicy, 6.0%.", 3.90, ["pour"], "r"],
     ["Irish Stout", "Roasted and creamy, 4.1%.", 3.50, ["pour"], ""],
     ["Dry Cider", "West Country apples, 5.0%.", 3.30, ["pour"], ""]
   ]},
   {"name": "Bar Snacks", "icon": "cookie", "color": "#ffedd5", "items": [
     ["Scotch Egg", "Free-range egg in sausage meat with piccalilli.", 6.50, [], "r"],
     ["Chicken Wings", "Eight wings with your sauce.", 8.50, ["wing_sauce"], "s"],
     ["Pork Scratchings", "With apple sauce.", 3.50, [], ""],
     ["Loaded Nachos", "Cheese, jalapeños, salsa and sour cream.", 7.50, [], ""]
   ]},
   {"name": "Mains", "icon": "utensils-crossed", "color": "#d1fae5", "items": [
     ["Beer-Battered Fish & Chips", "Haddock, triple-cooked chips, mushy peas and tartare sauce.", 16.50, [], "b"],
     ["Steak & Ale Pie", "Slow-braised beef in stout pastry with mash and gravy.", 17.00, [], "b"],
     ["Bangers & Mash", "Cumberland sausages, onion gravy.", 14.50, [], ""],
     ["Pub Burger", "Dry-aged beef, cheddar, pickles and chips.", 15.50, ["burger_extras"], ""],
     ["Sunday Roast", "Roast beef, Yorkshire pudding and all the trimmings.", 19.00, [], ""]
   ]},
   {"name": "Puddings", "icon": "cake", "color": "#fce7f3", "items": [
     ["Sticky Toffee Pudding", "With toffee sauce and clotted cream.", 7.00, [], "b"],
     ["Eton Mess", "Meringue, strawberries and cream.", 6.50, [], ""]
   ]}
 ],
 "tables": [["Bar", 5, ["bar", "round"]], ["Snug", 4, ["square"]], ["Beer Garden", 5, ["rectangle"]]]
}$json$),

('e1b10000-0000-4000-a000-000000000007', $json${
 "taxes": [{"name": "Sales Tax", "type": "PERCENTAGE", "value": 8.25}],
 "groups": {
   "weight": {"name": "Weight", "type": "single", "required": true, "max": 1,
              "options": [["Half Pound", 0, true], ["One Pound", 11.00, false]]},
   "sauce": {"name": "BBQ Sauce", "type": "multiple", "required": false, "max": 2,
             "options": [["Texas Original", 0, true], ["Carolina Gold", 0, false], ["Memphis Sweet", 0, false], ["Spicy Habanero", 0, false]]},
   "sides2": {"name": "Two Sides", "type": "multiple", "required": true, "min": 2, "max": 2,
              "options": [["Mac & Cheese", 0, false], ["Coleslaw", 0, false], ["Baked Beans", 0, false], ["Potato Salad", 0, false], ["Collard Greens", 0, false], ["Cornbread", 0, false], ["Loaded Potato", 1.50, false]]}
 },
 "categories": [
   {"name": "Smoked Meats", "icon": "chef-hat", "color": "#78350f", "items": [
     ["Brisket", "Post-oak smoked for 14 hours, sliced to order.", 14.00, ["weight", "sauce"], "b"],
     ["Pulled Pork", "Hickory-smoked shoulder.", 11.00, ["weight", "sauce"], ""],
     ["Pork Spare Ribs", "St. Louis cut, dry rub.", 13.50, ["weight", "sauce"], "r"],
     ["Jalapeño Cheddar Sausage", "House-made link.", 6.50, ["sauce"], "s"],
     ["Smoked Half Chicken", "Brined and smoked over pecan.", 12.50, ["sauce"], ""],
     ["Burnt Ends", "Kansas City style, caramelised.", 15.00, ["sauce"], ""]
   ]},
   {"name": "Plates & Sandwiches", "icon": "utensils-crossed", "color": "#ffedd5", "items": [
     ["Two-Meat Plate", "Brisket and ribs with two sides and cornbread.", 24.00, ["sides2"], "b"],
     ["Three-Meat Plate", "Brisket, pulled pork and sausage with two sides.", 29.00, ["sides2"], ""],
     ["Brisket Sandwich", "Chopped brisket on a brioche bun with pickles.", 13.00, ["sauce"], ""],
     ["Pulled Pork Sandwich", "Topped with coleslaw.", 11.50, ["sauce"], ""]
   ]},
   {"name": "Sides", "icon": "salad", "color": "#d1fae5", "items": [
     ["Mac & Cheese", "Smoked gouda and cheddar.", 4.50, [], "r"],
     ["Coleslaw", "Vinegar-based.", 3.50, [], ""],
     ["Baked Beans", "With burnt ends.", 4.00, [], ""],
     ["Cornbread", "With honey butter.", 3.00, [], ""]
   ]},
   {"name": "Drinks & Desserts", "icon": "beer", "color": "#dbeafe", "items": [
     ["Sweet Tea", "Southern style, by the pint.", 2.75, [], ""],
     ["Local Craft Beer", "Rotating tap.", 6.50, [], ""],
     ["Banana Pudding", "Vanilla wafers and whipped cream.", 5.00, [], "b"],
     ["Pecan Pie", "With bourbon caramel.", 5.50, [], ""]
   ]}
 ],
 "tables": [["Picnic Tables", 8, ["rectangle"]], ["Porch", 4, ["round", "square"]]]
}$json$),

('e1b10000-0000-4000-a000-000000000008', $json${
 "taxes": [{"name": "Sales Tax", "type": "PERCENTAGE", "value": 8.875}, {"name": "Cover", "type": "FIXED", "value": 5}],
 "groups": {
   "pairing": {"name": "Wine Pairing", "type": "single", "required": false, "max": 1,
               "options": [["Classic Pairing", 95.00, false], ["Reserve Pairing", 165.00, false]]},
   "supplement": {"name": "Supplements", "type": "multiple", "required": false, "max": 2,
                  "options": [["Shaved Périgord Truffle", 45.00, false], ["Osetra Caviar (10 g)", 60.00, false]]},
   "doneness": {"name": "Cooked To", "type": "single", "required": true, "max": 1,
                "options": [["Rare", 0, false], ["Medium Rare", 0, true], ["Medium", 0, false]]}
 },
 "categories": [
   {"name": "Tasting Menus", "icon": "chef-hat", "color": "#4c1d95", "items": [
     ["Chef's Tasting Menu", "Nine courses celebrating the season.", 225.00, ["pairing", "supplement"], "r"],
     ["Garden Tasting Menu", "Seven vegetable-forward courses.", 175.00, ["pairing"], ""]
   ]},
   {"name": "First Courses", "icon": "salad", "color": "#ede9fe", "items": [
     ["Hamachi Crudo", "Yuzu, finger lime, shiso.", 28.00, [], ""],
     ["Foie Gras Torchon", "Brioche, spiced quince.", 36.00, [], "b"],
     ["Beet Salad", "Roasted beets, chèvre mousse, hazelnut.", 22.00, [], ""],
     ["Lobster Bisque", "Cognac cream, chive oil.", 26.00, [], ""]
   ]},
   {"name": "Main Courses", "icon": "utensils-crossed", "color": "#e0f2fe", "items": [
     ["Dry-Aged Duck Breast", "Cherry gastrique, parsnip purée.", 58.00, ["doneness"], "b"],
     ["A5 Wagyu Striploin", "Charred leek, bone marrow jus.", 125.00, ["doneness", "supplement"], ""],
     ["Halibut en Beurre Blanc", "Spring peas, morels.", 62.00, [], "r"],
     ["Wild Mushroom Risotto", "Aged parmesan, truffle.", 48.00, ["supplement"], ""]
   ]},
   {"name": "Desserts", "icon": "cake", "color": "#fce7f3", "items": [
     ["Chocolate Soufflé", "Grand Marnier crème anglaise. Allow twenty minutes.", 22.00, [], "b"],
     ["Cheese Course", "Three farmhouse cheeses, honeycomb.", 26.00, [], ""],
     ["Mignardises", "Petits fours to share.", 14.00, [], ""]
   ]},
   {"name": "Wine & Cocktails", "icon": "wine", "color": "#881337", "items": [
     ["Champagne (Glass)", "Grower Champagne, Brut.", 32.00, [], ""],
     ["Burgundy Pinot Noir (Glass)", "Côte de Nuits.", 38.00, [], ""],
     ["Signature Martini", "Gin, dry vermouth, olive brine.", 24.00, [], ""]
   ]}
 ],
 "tables": [["Dining Room", 8, ["round", "square"]], ["Chef's Counter", 4, ["bar"]]]
}$json$);

-- A QR token: "KV" and 8 characters of an alphabet without look-alikes, unused by any table.
create function kivo_private.new_table_token() returns text
language plpgsql volatile
set search_path = public, pg_temp
as $$
declare
  v_alphabet constant text := 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789';
  v_token text;
  v_bytes bytea;
  v_byte integer;
  i integer;
begin
  loop
    v_token := 'KV';
    while length(v_token) < 10 loop
      -- gen_random_uuid draws from the server's strong random source; bytes 6 and 8 carry
      -- version and variant bits and are skipped. 220 = 4 * 55 keeps the draw uniform.
      v_bytes := uuid_send(gen_random_uuid());
      foreach i in array array[0, 1, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 14, 15] loop
        v_byte := get_byte(v_bytes, i);
        if v_byte < 220 and length(v_token) < 10 then
          v_token := v_token || substr(v_alphabet, v_byte % 55 + 1, 1);
        end if;
      end loop;
    end loop;
    exit when not exists (select 1 from tables where qr_code_token = v_token);
  end loop;
  return v_token;
end
$$;

-- Copies a template's menu, floor, taxes and printers into a store.
create function kivo_private.seed_store(p_merchant_id uuid, p_template_id uuid) returns void
language plpgsql
set search_path = public, pg_temp
as $$
declare
  v_content jsonb;
  v_group_ids jsonb := '{}'::jsonb;
  v_key text;
  v_group jsonb;
  v_group_id uuid;
  v_category jsonb;
  v_category_id uuid;
  v_item jsonb;
  v_item_id uuid;
  v_section jsonb;
  v_shape text;
  v_number integer := 0;
  v_in_section integer;
  c integer := 0;
  n integer;
  g integer;
begin
  select content into v_content from kivo_private.template_content where template_id = p_template_id;
  if v_content is null then
    raise exception 'Unknown template' using errcode = 'P0001';
  end if;

  update merchants set taxes = v_content -> 'taxes' where id = p_merchant_id;

  g := 0;
  for v_key, v_group in select key, value from jsonb_each(v_content -> 'groups') order by key loop
    g := g + 1;
    insert into modifier_groups (merchant_id, name, selection_type, is_required, min_selections,
                                 max_selections, sort_order)
    values (p_merchant_id, v_group ->> 'name', v_group ->> 'type', (v_group ->> 'required')::boolean,
            coalesce((v_group ->> 'min')::integer, case when (v_group ->> 'required')::boolean then 1 else 0 end),
            (v_group ->> 'max')::integer, g)
    returning id into v_group_id;
    v_group_ids := v_group_ids || jsonb_build_object(v_key, v_group_id);
    insert into modifier_options (group_id, name, price_adjustment, is_default, sort_order)
    select v_group_id, o ->> 0, (o ->> 1)::numeric, (o ->> 2)::boolean, (ord - 1)::integer
    from jsonb_array_elements(v_group -> 'options') with ordinality as t(o, ord);
  end loop;

  for v_category in select value from jsonb_array_elements(v_content -> 'categories') loop
    c := c + 1;
    insert into categories (merchant_id, default_name, sort_order, icon_name, icon_background_color)
    values (p_merchant_id, v_category ->> 'name', c, v_category ->> 'icon', v_category ->> 'color')
    returning id into v_category_id;
    n := 0;
    for v_item in select value from jsonb_array_elements(v_category -> 'items') loop
      n := n + 1;
      insert into items (merchant_id, category_id, default_name, default_description, base_price,
                         is_best_seller, is_recommended, is_spicy, sort_order)
      values (p_merchant_id, v_category_id, v_item ->> 0, v_item ->> 1, (v_item ->> 2)::numeric,
              strpos(v_item ->> 4, 'b') > 0, strpos(v_item ->> 4, 'r') > 0, strpos(v_item ->> 4, 's') > 0,
              n)
      returning id into v_item_id;
      insert into item_modifier_groups (item_id, modifier_group_id, sort_order)
      select v_item_id, (v_group_ids ->> (k #>> '{}'))::uuid, (pos - 1)::integer
      from jsonb_array_elements(v_item -> 3) with ordinality as t(k, pos);
    end loop;
  end loop;

  for v_section in select value from jsonb_array_elements(v_content -> 'tables') loop
    for v_in_section in 1 .. (v_section ->> 1)::integer loop
      v_number := v_number + 1;
      v_shape := v_section -> 2 ->> ((v_in_section - 1) % jsonb_array_length(v_section -> 2));
      insert into tables (merchant_id, table_number, capacity, local, table_shape, qr_code_token)
      values (p_merchant_id, v_number::text,
              case v_shape when 'bar' then 2 when 'rectangle' then 6
                           when 'round' then case when v_in_section % 2 = 0 then 4 else 2 end
                           else 4 end,
              v_section ->> 0, v_shape, kivo_private.new_table_token());
    end loop;
  end loop;

  if coalesce((v_content ->> 'printers')::boolean, true) then
    insert into printers (merchant_id, name, location, connection_type, ip_address, port, character_set,
                          is_auto_print)
    values (p_merchant_id, 'Front Desk', 'FRONT', 'NETWORK', '127.0.0.1', '9101', 'windows-1252', true);
    insert into printers (merchant_id, name, location, connection_type, ip_address, port, character_set,
                          is_auto_print)
    values (p_merchant_id, 'Kitchen', 'KITCHEN', 'NETWORK', '127.0.0.1', '9102', 'windows-1252', true);
  end if;
end
$$;

create function kivo_private.languages_list(p_languages jsonb, p_default text) returns jsonb
language sql immutable
as $$
  select case when jsonb_typeof(p_languages) = 'array'
                   and jsonb_array_length(p_languages) > 0
                   and not exists (select 1 from jsonb_array_elements(p_languages) e
                                   where jsonb_typeof(e) <> 'string')
              then p_languages
              else jsonb_build_array(p_default) end
$$;

-- Creates the caller's store from a template and links it to the account. Failures are raised: the
-- caller treats any error as a failed start.
create function public.apply_merchant_template(p_template_id uuid, p_restaurant_type text default 'Restaurant',
                                               p_language_code text default 'en-US',
                                               p_supported_languages jsonb default '["en-US"]')
returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_user auth.users%rowtype;
  v_merchant_id uuid;
  v_name text;
  v_language text := coalesce(nullif(btrim(coalesce(p_language_code, '')), ''), 'en-US');
begin
  if auth.uid() is null then
    raise exception 'Not signed in' using errcode = '42501';
  end if;
  select * into v_user from auth.users where id = auth.uid() for update;
  if not found then
    raise exception 'Not signed in' using errcode = '42501';
  end if;
  if kivo_private.is_uuid(v_user.raw_app_meta_data ->> 'merchant_id')
     and exists (select 1 from merchants where id = (v_user.raw_app_meta_data ->> 'merchant_id')::uuid) then
    raise exception 'This account already has a store' using errcode = 'P0001';
  end if;
  if not exists (select 1 from kivo_private.template_content where template_id = p_template_id) then
    raise exception 'Unknown template' using errcode = 'P0001';
  end if;

  v_name := coalesce(nullif(btrim(v_user.raw_user_meta_data ->> 'restaurant_name'), ''), 'My Restaurant');
  insert into merchants (owner_user_id, name, slug, restaurant_type, default_language_code,
                         supported_languages, email, template_id)
  values (v_user.id, v_name,
          trim(both '-' from left(regexp_replace(lower(v_name), '[^a-z0-9]+', '-', 'g'), 40))
            || '-' || left(replace(gen_random_uuid()::text, '-', ''), 6),
          nullif(btrim(coalesce(p_restaurant_type, '')), ''), v_language,
          kivo_private.languages_list(p_supported_languages, v_language), v_user.email, p_template_id)
  returning id into v_merchant_id;

  perform kivo_private.seed_store(v_merchant_id, p_template_id);

  update auth.users
     set raw_app_meta_data = raw_app_meta_data || jsonb_build_object('merchant_id', v_merchant_id),
         updated_at = now()
   where id = v_user.id;

  return jsonb_build_object('success', true, 'merchant_id', v_merchant_id,
                            'merchant', (select kivo_private.api_json(to_jsonb(m)) from merchants m
                                         where m.id = v_merchant_id));
end
$$;

-- Clears the caller's store and seeds it again from a template. Stores older than 7 days are refused.
-- Menu, floor, printer and service-request rows are retired (is_active false, deleted_at set) rather
-- than removed, so that clients holding copies drop them on their next down-sync.
create function public.reset_my_store(p_template_id uuid, p_restaurant_type text default 'Restaurant',
                                      p_language_code text default 'en-US',
                                      p_supported_languages jsonb default '["en-US"]')
returns jsonb
language plpgsql security definer
set search_path = public, pg_temp
as $$
declare
  v_merchant merchants%rowtype;
  v_now timestamptz := clock_timestamp();
  v_language text := coalesce(nullif(btrim(coalesce(p_language_code, '')), ''), 'en-US');
begin
  select * into v_merchant from merchants where id = auth.merchant_id() for update;
  if not found then
    return kivo_private.failure('Store not found');
  end if;
  if v_merchant.created_at < now() - interval '7 days' then
    return kivo_private.failure(
      'This store was created more than 7 days ago and cannot be reset. Please contact support.');
  end if;
  if not exists (select 1 from kivo_private.template_content where template_id = p_template_id) then
    return kivo_private.failure('Unknown template');
  end if;

  update table_sessions set status = 'CLOSED', ended_at = v_now
   where merchant_id = v_merchant.id and status = 'OPEN';
  update tables set is_active = false, deleted_at = v_now, status = 'AVAILABLE', current_session_id = null
   where merchant_id = v_merchant.id and (is_active or deleted_at is null);
  delete from orders where merchant_id = v_merchant.id;
  delete from kivo_private.order_counters where merchant_id = v_merchant.id;
  update service_requests set deleted_at = v_now where merchant_id = v_merchant.id and deleted_at is null;
  update items set is_active = false, deleted_at = v_now
   where merchant_id = v_merchant.id and (is_active or deleted_at is null);
  update categories set is_active = false, deleted_at = v_now
   where merchant_id = v_merchant.id and (is_active or deleted_at is null);
  update modifier_options o set is_active = false, deleted_at = v_now
    from modifier_groups g
   where g.id = o.group_id and g.merchant_id = v_merchant.id and (o.is_active or o.deleted_at is null);
  update modifier_groups set is_active = false, deleted_at = v_now
   where merchant_id = v_merchant.id and (is_active or deleted_at is null);
  update printers set is_active = false, deleted_at = v_now
   where merchant_id = v_merchant.id and (is_active or deleted_at is null);

  update merchants
     set restaurant_type = nullif(btrim(coalesce(p_restaurant_type, '')), ''),
         default_language_code = v_language,
         supported_languages = kivo_private.languages_list(p_supported_languages, v_language),
         template_id = p_template_id
   where id = v_merchant.id;

  perform kivo_private.seed_store(v_merchant.id, p_template_id);

  return jsonb_build_object('success', true, 'merchant_id', v_merchant.id);
end
$$;
